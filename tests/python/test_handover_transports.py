"""The handover on an SFTP server and in an S3 bucket, against real servers
started here on 127.0.0.1 and stopped at the end: OpenSSH's sshd (its own
configuration, host key and authorized keys; nothing of the system's SSH
configuration is read or touched) and moto's standalone S3 server, whose
authentication is switched on once the test's user and bucket exist.

Each party's steps run as separate commands, as on three machines. The
answer comes from examples/make_sample.py, which decides per transaction
whether both sides are real accounts; the bad cases each end in one line and
leave the handover and the party's folder as they were.

These tests skip, saying why, where sshd, paramiko, s3fs or moto are missing
(scripts/install-deps puts them into the CPython environment only)."""

import getpass
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest
from known_answer import answer, results
from conftest import IS_PYPY

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
SSHD = "/usr/sbin/sshd"
BUCKET = "vorlinde-handover"
ROLES = ("sender-bank", "receiver-bank", "operator")

_spec = importlib.util.spec_from_file_location("make_sample", os.path.join(EXAMPLES, "make_sample.py"))
make_sample = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_sample)

pytestmark = pytest.mark.unsanitized
if IS_PYPY:
    pytest.skip("the transports are tested once, in the CPython stage", allow_module_level=True)


def _has(*modules):
    return all(importlib.util.find_spec(m) is not None for m in modules)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"{what} stopped at once: {process.stderr.read().decode(errors='replace')}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{what} did not listen on 127.0.0.1:{port} within {seconds} s")


def die_with_this_process():
    """Run in a server's child before exec: the kernel sends it SIGTERM when
    the test process ends, however it ends (prctl PR_SET_PDEATHSIG), so that
    no server outlives a test run that was killed."""
    import ctypes

    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


def stop(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def keygen(path, passphrase=""):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "", "-f", str(path)], check=True)
    with open(f"{path}.pub") as f:
        return f.read().split()[:2]  # type, base64


# Servers ------------------------------------------------------------------------

class Sshd:
    """sshd on 127.0.0.1 with its own host key; `key` may log in as this user,
    and so may `locked_key` (protected by a passphrase), `other_key` may not;
    `known_hosts` holds the real host key, `wrong_hosts` another key for the
    same host and port."""


@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    if not os.path.exists(SSHD):
        pytest.skip(f"{SSHD} is not installed (Debian's openssh-server; scripts/install-deps installs it)")
    if not _has("paramiko"):
        pytest.skip("paramiko is not installed (pip install 'vorlinde[sftp]')")
    if shutil.which("ssh-keygen") is None:
        pytest.skip("ssh-keygen is not installed")
    try:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
    except OSError as error:
        pytest.skip(f"cannot make /run/sshd for sshd: {error.strerror}")
    d = tmp_path_factory.mktemp("sshd")
    s = Sshd()
    s.port = free_port()
    host_type, host_key = keygen(d / "host_key")
    s.key, s.other_key = d / "client_key", d / "other_key"
    client = keygen(s.key)
    keygen(s.other_key)
    s.locked_key = d / "locked_key"
    locked = keygen(s.locked_key, passphrase="correct horse")
    _, wrong_key = keygen(d / "another_host_key")
    (d / "authorized_keys").write_text(" ".join(client) + "\n" + " ".join(locked) + "\n")
    s.known_hosts = d / "known_hosts"
    s.known_hosts.write_text(f"[127.0.0.1]:{s.port} {host_type} {host_key}\n")
    s.wrong_hosts = d / "wrong_hosts"
    s.wrong_hosts.write_text(f"[127.0.0.1]:{s.port} {host_type} {wrong_key}\n")
    s.no_hosts = d / "no_hosts"
    s.no_hosts.write_text("")
    config = d / "sshd_config"
    config.write_text("\n".join([
        "ListenAddress 127.0.0.1", f"Port {s.port}", f"HostKey {d / 'host_key'}", "PidFile none",
        f"AuthorizedKeysFile {d / 'authorized_keys'}", "PubkeyAuthentication yes", "PasswordAuthentication no",
        "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no", "PermitRootLogin prohibit-password",
        "Subsystem sftp internal-sftp", ""]))
    process = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=die_with_this_process)
    try:
        wait_for_port(s.port, process, "sshd")
        s.user = getpass.getuser()
        yield s
    finally:
        stop(process)


class Moto:
    """moto's S3 server on 127.0.0.1 with authentication on: `env` holds the
    credentials of a user allowed s3:*, and the endpoint."""


@pytest.fixture(scope="module")
def moto(tmp_path_factory):
    if not _has("s3fs", "boto3", "moto", "flask"):
        pytest.skip("s3fs, boto3 or moto's server are not installed (pip install 'vorlinde[s3]' 'moto[server]')")
    import boto3

    m = Moto()
    m.port = free_port()
    m.endpoint = f"http://127.0.0.1:{m.port}"
    process = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(m.port)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env={**clean_environment(), "HOME": str(tmp_path_factory.mktemp("moto-home"))},
                               preexec_fn=die_with_this_process)
    try:
        wait_for_port(m.port, process, "moto's server")
        # Set up while the server still takes any request, then switch its
        # authentication on: from then on only the user's key works.
        admin = {"endpoint_url": m.endpoint, "region_name": "us-east-1", "aws_access_key_id": "setup",
                 "aws_secret_access_key": "setup"}
        iam = boto3.client("iam", **admin)
        iam.create_user(UserName="handover")
        iam.put_user_policy(UserName="handover", PolicyName="s3", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="handover")["AccessKey"]
        boto3.client("s3", **admin).create_bucket(Bucket=BUCKET)
        urllib.request.urlopen(urllib.request.Request(f"{m.endpoint}/moto-api/reset-auth", data=b"0", method="POST",
                                                      headers={"Content-Type": "text/plain"}), timeout=10).read()
        m.env = {"AWS_ACCESS_KEY_ID": key["AccessKeyId"], "AWS_SECRET_ACCESS_KEY": key["SecretAccessKey"],
                 "AWS_ENDPOINT_URL_S3": m.endpoint, "AWS_DEFAULT_REGION": "us-east-1"}
        m.client = boto3.client("s3", endpoint_url=m.endpoint, region_name="us-east-1",
                                aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
        yield m
    finally:
        stop(process)


def clean_environment():
    """This process's environment without anything that could lead a
    command to other credentials, agents or servers."""
    return {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "SSH_")) and k != "BOTO_CONFIG"}


# The command --------------------------------------------------------------------

def command_env(tmp_path, extra=None):
    home = tmp_path / "user-home"  # ~/.ssh and ~/.aws: the test's own, empty
    home.mkdir(exist_ok=True)
    return {**clean_environment(), "HOME": str(home), "AWS_EC2_METADATA_DISABLED": "true", **(extra or {})}


def command(env, *args, timeout=300):
    return subprocess.run([sys.executable, "-m", "vorlinde_match", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=timeout)


def started(env, *args):
    return subprocess.Popen([sys.executable, "-m", "vorlinde_match", *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, env=env)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("data")
    make_sample.write_set(str(folder), 3000, 23)
    return folder


def homes_with_keys(tmp_path, env):
    """The three parties' folders with their keys, each pinning the others."""
    homes = {role: tmp_path / role for role in ROLES}
    for role, home in homes.items():
        done = command(env, "keys", "--role", role, "--home", home, "--quiet")
        assert done.returncode == 0, done.stderr
    for role, home in homes.items():
        for other in ROLES:
            if other != role:
                done = command(env, "trust", "--home", home, "--role", other, "--key",
                               homes[other] / "identity.json", "--quiet")
                assert done.returncode == 0, done.stderr
    return homes


def succeeds(env, *args):
    done = command(env, *args, "--quiet")
    assert done.returncode == 0, done.stderr
    return done


class Sftp:
    """The SFTP handover of a test: the served folder is local, so the test
    looks at it directly."""

    def __init__(self, sshd, folder):
        self.folder = folder
        folder.mkdir()
        self.url = f"sftp://{sshd.user}@127.0.0.1:{sshd.port}{folder}"
        self.options = ["--ssh-identity", sshd.key, "--known-hosts", sshd.known_hosts]
        self.extra = {}

    def names(self):
        return sorted(os.listdir(self.folder))

    def leftovers(self):
        return [n for n in self.names() if ".partial-" in n]


class S3:
    def __init__(self, moto, prefix):
        self.moto, self.prefix = moto, prefix
        self.url = f"s3://{BUCKET}/{prefix}"
        self.options = []
        self.extra = moto.env

    def names(self):
        listed = self.moto.client.list_objects_v2(Bucket=BUCKET, Prefix=self.prefix + "/")
        return sorted(o["Key"].rsplit("/", 1)[1] for o in listed.get("Contents", []))

    def leftovers(self):
        listed = self.moto.client.list_multipart_uploads(Bucket=BUCKET, Prefix=self.prefix + "/")
        return [u["Key"] for u in listed.get("Uploads", [])]


@pytest.fixture(params=["sftp", "s3"])
def transport(request, tmp_path):
    if request.param == "sftp":
        return Sftp(request.getfixturevalue("sshd"), tmp_path / "served")
    return S3(request.getfixturevalue("moto"), tmp_path.name)


def kill_while_uploading(env, transport, args):
    """Starts a step and sends it SIGKILL as soon as its upload is under way
    (a partial file or an open multipart upload on the server)."""
    process = started(env, *args)
    deadline = time.monotonic() + 120
    try:
        while not transport.leftovers():
            assert process.poll() is None, f"the step ended before it was killed: {process.stderr.read()}"
            assert time.monotonic() < deadline, "the step's upload did not start within 120 s"
            time.sleep(0.002)
        process.send_signal(signal.SIGKILL)
    finally:
        process.wait()
        process.stderr.close()
    assert process.returncode == -signal.SIGKILL


def test_a_whole_run_over_the_transport_with_a_killed_upload_gives_the_known_answer(data, tmp_path, transport):
    env = command_env(tmp_path, transport.extra)
    homes = homes_with_keys(tmp_path, env)
    h = ["--handover", transport.url, *transport.options]
    for bank, file in (("sender-bank", "sender_bank.csv"), ("receiver-bank", "receiver_bank.csv")):
        succeeds(env, "bank", "build", "--home", homes[bank], *h, "--accounts", data / file, "--columns", "iban,name")
    query = ["operator", "query", "--home", homes["operator"], *h, "--transactions", data / "transactions.csv",
             "--sender-columns", "sender_iban,sender_name", "--receiver-columns", "receiver_iban,receiver_name",
             "--chunk-rows", "50"]
    kill_while_uploading(env, transport, query)
    # Killed mid-upload: the partial upload is on the server, the file is not.
    assert transport.leftovers()
    assert "operator.queries" not in transport.names()
    succeeds(env, *query)
    assert not transport.leftovers()
    assert not [n for n in os.listdir(homes["operator"]) if n.startswith(".operator.queries.partial-")]
    h += ["--chunk-rows", "700"]  # several reads of each file
    for bank in ("sender-bank", "receiver-bank"):
        succeeds(env, "bank", "randomize", "--home", homes[bank], *h)
    succeeds(env, "operator", "combine", "--home", homes["operator"], *h)
    for bank in ("sender-bank", "receiver-bank"):
        succeeds(env, "bank", "decrypt", "--home", homes[bank], *h)
    succeeds(env, "operator", "finish", "--home", homes["operator"], *h)
    assert results(homes["operator"] / "matches.csv") == answer(data)
    assert transport.names() == sorted(
        ["sender-bank.store", "receiver-bank.store", "operator.queries", "sender-bank.randomized",
         "receiver-bank.randomized", "operator.for-sender-bank", "operator.for-receiver-bank",
         "sender-bank.decrypted", "receiver-bank.decrypted"])
    assert not transport.leftovers()


# Bad cases ------------------------------------------------------------------------
#
# Each: (how the case is made, the part of the one-line message that says
# what went wrong). `make` gets the servers and the test's folder and returns
# (handover URL, extra options, extra environment).

def sftp_url(s, folder, user=None, port=None):
    return f"sftp://{user or s.user}@127.0.0.1:{port or s.port}{folder}"


SFTP_CASES = {
    "server refuses the connection": (
        lambda s, d: (sftp_url(s, d, port=free_port()), ["--ssh-identity", s.key, "--known-hosts", s.known_hosts]),
        "refused the connection; check the host and port"),
    "key the server does not accept": (
        lambda s, d: (sftp_url(s, d), ["--ssh-identity", s.other_key, "--known-hosts", s.known_hosts]),
        "the server refused"),
    "no key at all": (
        lambda s, d: (sftp_url(s, d), ["--known-hosts", s.known_hosts]),
        "no SSH key to log in with"),
    "key protected by a passphrase, no agent": (
        lambda s, d: (sftp_url(s, d), ["--ssh-identity", s.locked_key, "--known-hosts", s.known_hosts]),
        "is protected by a passphrase; add it to the SSH agent"),
    "host key other than known_hosts holds": (
        lambda s, d: (sftp_url(s, d), ["--ssh-identity", s.key, "--known-hosts", s.wrong_hosts]),
        "is not the one"),
    "host not in known_hosts": (
        lambda s, d: (sftp_url(s, d), ["--ssh-identity", s.key, "--known-hosts", s.no_hosts]),
        "is not in"),
    "host not in the default known_hosts (~/.ssh, empty here)": (
        lambda s, d: (sftp_url(s, d), ["--ssh-identity", s.key]),
        "is not in ~/.ssh/known_hosts"),
    "password in the URL": (
        lambda s, d: (f"sftp://{s.user}:hunter2@127.0.0.1:{s.port}{d}",
                      ["--ssh-identity", s.key, "--known-hosts", s.known_hosts]),
        "the URL holds a password"),
    "folder missing on the server": (
        lambda s, d: (sftp_url(s, f"{d}/missing"), ["--ssh-identity", s.key, "--known-hosts", s.known_hosts]),
        "no such folder on the server"),
}


@pytest.mark.parametrize("make, says", list(SFTP_CASES.values()), ids=list(SFTP_CASES))
def test_sftp_bad_cases_are_one_line_and_write_nothing(sshd, data, tmp_path, make, says):
    served = tmp_path / "served"
    served.mkdir()
    env = command_env(tmp_path)
    home = tmp_path / "sender-bank"
    succeeds(env, "keys", "--role", "sender-bank", "--home", home)
    url, options = make(sshd, served)
    before = sorted(os.listdir(home))
    done = command(env, "bank", "build", "--home", home, "--handover", url, *options,
                   "--accounts", data / "sender_bank.csv", "--columns", "iban,name")
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and says in done.stderr, done.stderr
    assert "hunter2" not in done.stderr
    assert os.listdir(served) == [] and sorted(os.listdir(home)) == before


S3_CASES = {
    # The SDK's own retry setting (which the command leaves to the user) kept
    # low: a refused connection is otherwise retried for several seconds.
    "server refuses the connection": (lambda m: ({"AWS_ENDPOINT_URL_S3": f"http://127.0.0.1:{free_port()}",
                                                  "AWS_MAX_ATTEMPTS": "2"}, None),
                                      "cannot connect to the S3 endpoint"),
    "wrong secret key": (lambda m: ({"AWS_SECRET_ACCESS_KEY": "not-the-secret"}, None),
                         "the S3 service refused the request"),
    "unknown access key": (lambda m: ({"AWS_ACCESS_KEY_ID": "AKIAUNKNOWN000000000"}, None),
                           "the S3 service refused the request"),
    "no credentials": (lambda m: ({"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None}, None),
                       "no AWS credentials found"),
    "bucket does not exist": (lambda m: ({}, "s3://no-such-bucket/run"), "the bucket no-such-bucket does not exist"),
    "password in the URL": (lambda m: ({}, f"s3://AKIA:hunter2@{BUCKET}/run"), "the URL holds a password"),
    # Refused before any request: the name does not even resolve.
    "plain http to another machine": (lambda m: ({"AWS_ENDPOINT_URL_S3": "http://s3.example.invalid:9000"}, None),
                                      "is not https:// and not on this machine"),
}


@pytest.mark.parametrize("make, says", list(S3_CASES.values()), ids=list(S3_CASES))
def test_s3_bad_cases_are_one_line_and_write_nothing(moto, data, tmp_path, make, says):
    changes, url = make(moto)
    env = command_env(tmp_path, moto.env)
    home = tmp_path / "sender-bank"
    succeeds(env, "keys", "--role", "sender-bank", "--home", home)
    for name, value in changes.items():
        if value is None:
            env.pop(name)
        else:
            env[name] = value
    prefix = tmp_path.name
    before = sorted(os.listdir(home))
    done = command(env, "bank", "build", "--home", home, "--handover", url or f"s3://{BUCKET}/{prefix}",
                   "--accounts", data / "sender_bank.csv", "--columns", "iban,name")
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and says in done.stderr, done.stderr
    assert "hunter2" not in done.stderr
    assert "Contents" not in moto.client.list_objects_v2(Bucket=BUCKET, Prefix=prefix)
    assert "Uploads" not in moto.client.list_multipart_uploads(Bucket=BUCKET, Prefix=prefix)
    assert sorted(os.listdir(home)) == before


@pytest.mark.parametrize("scheme, package, extra", [("sftp", "paramiko", "vorlinde[sftp]"),
                                                    ("s3", "s3fs", "vorlinde[s3]")])
def test_a_missing_extra_is_named(tmp_path, scheme, package, extra):
    # The package is hidden from the command's process (None in sys.modules
    # makes its import fail), whether or not it is installed.
    env = command_env(tmp_path)
    done = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.modules[{package!r}] = None; from vorlinde_match.cli import main; "
         f"sys.exit(main(sys.argv[1:]))", "bank", "randomize", "--home", tmp_path / "bank", "--handover",
         f"{scheme}://example.invalid/handover"], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and f"pip install '{extra}'" in done.stderr, done.stderr


# Refused before any connection: port 1 of this machine has no server, so a
# check that let the URL through would end in "refused the connection".
URL_CASES = {
    "handover is the party's folder": (lambda home: f"sftp://127.0.0.1:1{home}", "overlaps the party's folder"),
    "handover inside the party's folder": (lambda home: f"sftp://localhost:1{home}/handover",
                                           "overlaps the party's folder"),
    "party's folder inside the handover": (lambda home: f"sftp://127.0.0.1:1{os.path.dirname(home)}",
                                           "overlaps the party's folder"),
    "password, sftp": (lambda home: "sftp://bank:hunter2@127.0.0.1:1/srv/handover", "the URL holds a password"),
    "password, s3": (lambda home: "s3://AKIA:hunter2@bucket/handover", "the URL holds a password"),
    "unknown scheme": (lambda home: "ftp://127.0.0.1:1/handover", "the scheme ftp:// is not one"),
    "query in the URL": (lambda home: "sftp://127.0.0.1:1/srv/handover?password=hunter2", "takes no ?query"),
}


@pytest.mark.parametrize("make, says", list(URL_CASES.values()), ids=list(URL_CASES))
def test_handover_urls_refused_before_any_connection(tmp_path, make, says):
    home = tmp_path / "parties" / "sender-bank"
    env = command_env(tmp_path)
    done = command(env, "bank", "randomize", "--home", home, "--handover", make(str(home)))
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and says in done.stderr, done.stderr
    assert "hunter2" not in done.stderr
    assert not home.exists()


@pytest.mark.parametrize("kind", ["sftp", "s3"])
def test_a_published_file_reads_back_byte_for_byte(request, tmp_path, monkeypatch, kind):
    """The transport layer alone, in this process: a file of several S3
    parts (the part size lowered to S3's 5 MiB minimum) whose start is
    rewritten last, as a file's header is, reads back in uneven pieces as
    the bytes that were written (the oracle), and appears only when
    published."""
    from vorlinde_match import handover

    home = tmp_path / "home"
    home.mkdir()
    if kind == "sftp":
        s = request.getfixturevalue("sshd")
        (tmp_path / "served").mkdir()
        remote = handover.open_handover(sftp_url(s, tmp_path / "served"), str(home), str(s.key), str(s.known_hosts))
    else:
        m = request.getfixturevalue("moto")
        for name, value in m.env.items():
            monkeypatch.setenv(name, value)
        monkeypatch.setattr(handover, "PART_SIZE", 5 << 20)
        remote = handover.open_handover(f"s3://{BUCKET}/{tmp_path.name}", str(home))
    body = os.urandom((11 << 20) + 12345)
    head = os.urandom(4096)
    try:
        path = handover.locate(remote, "operator.queries")
        upload = remote.upload("operator.queries")
        upload.file.write(b"\0" * len(head))
        for at in range(0, len(body), 1 << 20):
            upload.file.write(body[at:at + (1 << 20)])
        upload.file.seek(0)
        upload.file.write(head)
        upload.file.close()
        upload.finish()
        assert not handover.exists(path)
        upload.publish()
        assert handover.exists(path)
        f, size = handover.open_for_reading(path)
        with f:
            assert size == len(head) + len(body)
            got = [f.read(7)]
            f.seek(7)
            while piece := f.read(3 << 20 | 5):
                got.append(piece)
        assert b"".join(got) == head + body
        assert os.listdir(home) == []
    finally:
        handover.close_handover(remote)


def test_keys_from_the_agent_and_host_keys_from_the_users_known_hosts(sshd, data, tmp_path):
    """No option at all: the key protected by a passphrase, added to an SSH
    agent, and the host key in ~/.ssh/known_hosts, as most users have them."""
    env = command_env(tmp_path)
    ssh = tmp_path / "user-home" / ".ssh"
    ssh.mkdir(mode=0o700)
    shutil.copyfile(sshd.known_hosts, ssh / "known_hosts")
    agent_socket = tmp_path / "agent.sock"
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", str(agent_socket)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=die_with_this_process)
    try:
        deadline = time.monotonic() + 10
        while not agent_socket.exists():
            assert time.monotonic() < deadline, "ssh-agent did not start"
            time.sleep(0.02)
        env["SSH_AUTH_SOCK"] = str(agent_socket)
        askpass = tmp_path / "askpass"  # what ssh-add runs to ask for the passphrase
        askpass.write_text("#!/bin/sh\necho 'correct horse'\n")
        askpass.chmod(0o700)
        subprocess.run(["ssh-add", "-q", str(sshd.locked_key)], check=True, stdin=subprocess.DEVNULL, timeout=30,
                       env={**env, "SSH_ASKPASS": str(askpass), "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"})
        served = tmp_path / "served"
        served.mkdir()
        home = homes_with_keys(tmp_path, env)["sender-bank"]
        succeeds(env, "bank", "build", "--home", home, "--handover", sftp_url(sshd, served),
                 "--accounts", data / "sender_bank.csv", "--columns", "iban,name")
        assert os.listdir(served) == ["sender-bank.store"]
    finally:
        stop(agent)

