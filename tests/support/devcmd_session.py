"""What the command tests that drive dovevid-devcmd share: a private home with its own XDG folders, one call of
a command with its JSON reply, the keyring lookup of a profile's stored proxy password, and checks that are
collected rather than stopping at the first."""
import json
import os
import subprocess
import sys
import tempfile

PROFILE_CREDENTIAL_SERVICE = "min.ctdoizq.bnyamqt.schih"


class DevcmdSession:
    def __init__(self, devcmd, prefix):
        self.devcmd_path = devcmd
        self.scratch = tempfile.mkdtemp(prefix=prefix)
        os.makedirs(os.path.join(self.scratch, "run"), mode=0o700)
        # The keyring of with_keyring.sh lives under the caller's own XDG folders; only the bus address is shared.
        self.env = dict(os.environ, HOME=self.scratch, XDG_DATA_HOME=os.path.join(self.scratch, "data"),
                        XDG_RUNTIME_DIR=os.path.join(self.scratch, "run"),
                        XDG_CONFIG_HOME=os.path.join(self.scratch, "cfg"),
                        XDG_CACHE_HOME=os.path.join(self.scratch, "cache"), TMPDIR=self.scratch)
        self.failures = []

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    def devcmd(self, name, args=None):
        out = subprocess.run([self.devcmd_path, name, json.dumps(args if args is not None else {})], env=self.env,
                             capture_output=True, text=True, timeout=120)
        value = json.loads(out.stdout) if out.stdout.strip() else None
        if out.returncode != 0 and out.stderr.strip():
            # A refusal says why on stdout; anything on stderr (a sanitizer's report, a crash) belongs in the log.
            print("%s ended with status %d:\n%s" % (name, out.returncode, out.stderr[-4000:]), file=sys.stderr)
        return out.returncode == 0, value

    def workspace(self):
        """The account workspace, found by the operation history file the first command leaves in it."""
        for top, dirs, files in os.walk(os.path.join(self.scratch, "data")):
            if "profile-operation-history.json" in files:
                return top
        return None


def secret_lookup(account, service=PROFILE_CREDENTIAL_SERVICE):
    out = subprocess.run(["secret-tool", "lookup", "service", service, "account", account], capture_output=True,
                         text=True, timeout=30)
    return out.stdout
