#!/usr/bin/python3
"""The proxy centre and the kernel manager end to end in the real window (tools/dovevid-window-driver with
proxy_driver.js), with the real gnome-keyring, a real microsocks (-u/-P) and a tinyproxy with BasicAuth on
loopback, and the TLS exit-IP fake with a test CA behind the exit-lookup setting: both proxies paste-imported
(their passwords land in the keyring, never in the proxy store), one checked alone ("… ms"), "全部检测" until
"批量检测完成", the governance report downloaded (name, mode and two-space JSON checked, no password in it), a
check of a silent proxy cancelled from the header and once more through the bridge (those replies are written to
--capture DIR when given, the page's fixtures); then two signed kernel packages imported in the settings page and
the older one activated again, seen in the kernel store. Screenshots are kept in the artifacts folder.

  tests/support/with_display.sh dbus-run-session -- proxy_window.py --driver PATH --artifacts DIR [--capture DIR]
"""
import argparse
import datetime
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from gui_check import Failure, check, remove_tree, screenshot, start_openbox, stop, wait_for  # noqa: E402
from listening_port import listening_port  # noqa: E402
from workspace_window import reports, start_keyring  # noqa: E402

top = os.path.abspath(os.path.join(here, "..", ".."))
PROXY_CREDENTIAL_SERVICE = "min.ctdoizq.bnyamqt.schih-pool"


def stage(log, name):
    for entry in reports(log):
        r = entry.get("report")
        if isinstance(r, dict):
            if r.get("stage") == "failed":
                raise Failure("the page script failed: " + str(r.get("error")))
            if r.get("stage") == name:
                return r
    return None


def signal(log, name):
    open(log + "." + name, "w").close()


def free_port():
    # tinyproxy refuses port 0: a port the system picked, taken just before it starts.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--capture")
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="dovevid-proxy-window.")
    for sub in ("home", "data", "config", "cache", "run", "tmp", "pki", "kernels"):
        os.makedirs(os.path.join(base, sub), mode=0o700)
    os.environ.update(HOME=base + "/home", XDG_DATA_HOME=base + "/data", XDG_CONFIG_HOME=base + "/config",
                      XDG_CACHE_HOME=base + "/cache", XDG_RUNTIME_DIR=base + "/run", TMPDIR=base + "/tmp",
                      GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    log = os.path.join(base, "driver.jsonl")
    procs = []
    wm = keyring = driver = None
    silent = socket.socket()
    held = []

    def start(argv, name):
        p = subprocess.Popen(argv, stdout=open(os.path.join(base, name + ".log"), "w"), stderr=subprocess.STDOUT)
        procs.append(p)
        return p

    try:
        wm = start_openbox()
        keyring = start_keyring(base)

        # The exit-IP service behind the lookup setting, over TLS with a CA of its own.
        pki = base + "/pki"
        subprocess.run(
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=exit-test-ca && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
            "-out server.pem", shell=True, cwd=pki, check=True, capture_output=True)
        with open(pki + "/script.json", "w") as f:
            json.dump({"json": {"ip": "11.22.33.44", "country": "美国", "region": "加州", "city": "洛杉矶"}}, f)
        fake = start([sys.executable, os.path.join(top, "src", "proxies", "exit_ip_fake.py"), "--cert",
                      pki + "/server.pem", "--key", pki + "/server.key", "--script", pki + "/script.json",
                      "--stats", pki + "/stats.json"], "exit-fake")
        exit_port = listening_port(fake.pid)

        # Two real proxies with passwords, and one that accepts and never answers.
        socks_user, socks_password = "socks-user", "socks-" + os.urandom(8).hex()
        http_user, http_password = "http-user", "http-" + os.urandom(8).hex()
        socks = start(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0", "-u", socks_user, "-P", socks_password],
                      "microsocks")
        socks_port = listening_port(socks.pid)
        with open(base + "/tinyproxy.conf", "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogLevel Critical\nBasicAuth %s %s\n"
                    % (free_port(), http_user, http_password))
        tiny = start(["/usr/bin/tinyproxy", "-d", "-c", base + "/tinyproxy.conf"], "tinyproxy")
        http_port = listening_port(tiny.pid)
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)

        def hold():
            while True:
                try:
                    c, _ = silent.accept()
                except OSError:
                    return
                held.append(c)

        threading.Thread(target=hold, daemon=True).start()

        # Two signed kernel packages of one key.
        kernels = []
        for version in ("1.2.3.4", "1.2.3.5"):
            out = subprocess.run([sys.executable, os.path.join(top, "tests", "support", "make_kernel_package.py"),
                                  "--out", base + "/kernels/" + version, "--version", version, "--key",
                                  base + "/kernels/key.pem", "--file", "chrome=kernel " + version,
                                  "--file", "lib/a.so=library"], check=True, capture_output=True, text=True)
            kernels.append(json.loads(out.stdout))

        script = base + "/driver.js"
        with open(script, "w", encoding="utf-8") as f:
            f.write("const INPUT = " + json.dumps({
                "socksPort": socks_port, "socksUser": socks_user, "socksPassword": socks_password,
                "httpPort": http_port, "httpUser": http_user, "httpPassword": http_password,
                "silentPort": silent.getsockname()[1], "kernels": kernels}) + "\n")
            with open(os.path.join(here, "proxy_driver.js"), encoding="utf-8") as template:
                f.write(template.read())
        env = dict(os.environ, DOVEVID_EXIT_IP_LOOKUP_URL="https://127.0.0.1:%d/" % exit_port,
                   SSL_CERT_FILE=pki + "/ca.pem")
        stderr = open(os.path.join(base, "driver.stderr"), "w")
        driver = subprocess.Popen([args.driver, "--script", script, "--log", log], stdout=stderr, stderr=stderr,
                                  env=env)

        imported = wait_for(lambda: stage(log, "imported"), "both proxies paste-imported", 180)
        listed = imported["listed"]
        check(listed.get("ok") is True, "list_proxies answered: %s" % str(listed)[:400])
        proxies = listed["value"]["proxies"]
        check(sorted((p["proxyMode"], p["port"], p["hasAuthentication"]) for p in proxies)
              == sorted([("socks5", socks_port, True), ("http", http_port, True)]),
              "both stored with credentials: %s" % [(p["proxyMode"], p["port"], p["hasAuthentication"]) for p in proxies])
        check(imported["navCount"] == "2", "the navigation shows the proxy count")
        # The keyring's own files sit below the data folder too; the program's are the ones below "dovevid".
        holding = []
        for top_dir, _, files in os.walk(base + "/data"):
            for name in files:
                with open(os.path.join(top_dir, name), "rb") as f:
                    content = f.read()
                if socks_password.encode() in content or http_password.encode() in content:
                    holding.append(os.path.join(top_dir, name))
        check(holding == [], "no password in a file of the data folder: %s" % holding)
        # The keyring holds them: one entry per proxy under the proxy pool's service.
        secrets = subprocess.run(["secret-tool", "search", "--all", "--unlock", "service", PROXY_CREDENTIAL_SERVICE],
                                 capture_output=True, text=True, timeout=30).stdout
        check(socks_password in secrets and http_password in secrets, "both passwords in the keyring")

        single = wait_for(lambda: stage(log, "single-check"), "the single check", 120)
        check(re.fullmatch(r"\d+ ms", single["chip"]) is not None, "the checked row shows its latency: %s" % single)
        check("11.22.33.44" in single["row"], "the row shows the exit IP: %s" % single["row"])

        done = wait_for(lambda: stage(log, "check-all"), "\"全部检测\" to \"批量检测完成\"", 180)
        check("2/2 已处理 · 2 可用 · 0 失败" in done["banner"], "the banner counts both online: %s" % done["banner"])
        check(all(re.fullmatch(r"\d+ ms", c or "") for c in done["chips"]), "both rows online: %s" % done["chips"])
        check(done["privacy"] and "认证信息仅保存于系统凭据库。" in done["privacy"], "the privacy line: %s" % done["privacy"])
        screenshot(args.artifacts, "proxy-window-checked.png")
        signal(log, "shot-check-all")

        wait_for(lambda: stage(log, "report-requested"), "the report requested", 60)
        downloads = base + "/home/Downloads"
        name = "proxy-governance-%s.json" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")

        def saved():
            # The file is reserved first, filled by the web engine (which may put a file of its own in its place)
            # and set 0600 again once the download has finished: done when it parses, is alone and is 0600.
            try:
                with open(os.path.join(downloads, name), encoding="utf-8") as f:
                    text = f.read()
                json.loads(text)
                finished = os.listdir(downloads) == [name] and \
                    stat.S_IMODE(os.stat(os.path.join(downloads, name)).st_mode) == 0o600
                return text if finished else None
            except (OSError, ValueError):
                return None

        text = wait_for(saved, "the governance report finished in the download folder", 60)
        check(os.listdir(downloads) == [name], "only the report in the folder: %s" % os.listdir(downloads))
        check(stat.S_IMODE(os.stat(downloads).st_mode) == 0o700, "download folder 0700")
        check(stat.S_IMODE(os.stat(os.path.join(downloads, name)).st_mode) == 0o600, "report 0600")
        report = json.loads(text)
        check(text == json.dumps(report, ensure_ascii=False, indent=2), "two-space JSON, as the page wrote it")
        check(report["generatedAt"][:10] == name[len("proxy-governance-"):-len(".json")], "the name is its date")
        check((report["total"], report["online"], report["failed"]) == (2, 2, 0), "the report counts: %s" % report)
        check(socks_password not in text and http_password not in text, "no password in the report")
        signal(log, "report-saved")

        cancelled = wait_for(lambda: stage(log, "cancelled"), "the silent proxy's check cancelled", 180)
        check("0 可用" in cancelled["banner"], "the cancelled banner: %s" % cancelled["banner"])
        replies = wait_for(lambda: stage(log, "cancel-replies"), "the bridge's cancellation", 180)
        started, cancel, final = replies["started"], replies["cancelled"], replies["final"]
        check(started.get("ok") is True, "the start answered: %s" % str(started)[:300])
        check(cancel.get("ok") is True and cancel["value"]["action"] == "cancel"
              and cancel["value"]["task"]["status"] in ("cancelling", "cancelled"), "the cancel receipt: %s" % str(cancel)[:300])
        check(final.get("ok") is True and final["value"]["task"]["status"] == "cancelled",
              "the task ends cancelled: %s" % str(final)[:300])
        if args.capture:
            # A reply reaches the page with its members in the bridge's order, not the program's: they are put
            # back in the order dovevid-devcmd prints them (the start fixture of the same shape).
            with open(os.path.join(top, "ui", "src", "proxies", "fixtures", "start-proxy-check-task.json")) as f:
                shape = json.load(f)

            def ordered(value, like):
                return {k: ordered(value[k], like[k]) if isinstance(like[k], dict) else value[k] for k in like}

            for file_name, reply in (("start-proxy-check-task-silent.json", started),
                                     ("cancel-proxy-check-task.json", cancel),
                                     ("get-proxy-check-task-cancelled.json", final)):
                with open(os.path.join(args.capture, file_name), "w", encoding="utf-8") as f:
                    json.dump(ordered(reply["value"], shape), f, ensure_ascii=False, indent=2)
                    f.write("\n")

        kernel = wait_for(lambda: stage(log, "kernels"), "both kernels imported and the older one activated", 240)
        check(kernel["versions"] == ["1.2.3.4 · 当前活动", "1.2.3.5 · 可回滚"], "the versions list: %s" % kernel["versions"])
        status = kernel["status"]
        check(status.get("ok") is True and status["value"].get("activeVersion") == "1.2.3.4",
              "the status names the active version: %s" % json.dumps(status)[:600])
        store = None
        for top_dir, dirs, _ in os.walk(base + "/data"):
            if "browser-kernels" in dirs:
                store = os.path.join(top_dir, "browser-kernels", "chromium")
                break
        check(store is not None and sorted(os.listdir(store + "/versions")) == ["1.2.3.4", "1.2.3.5"],
              "both versions in the store")
        with open(store + "/versions/1.2.3.4/chrome") as f:
            check(f.read() == "kernel 1.2.3.4", "the installed tree is the package's")
        screenshot(args.artifacts, "proxy-window-kernels.png")
        signal(log, "finish")
        check(driver.wait(60) == 0, "the driver ends with 0")
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        for name in ("driver.jsonl", "driver.stderr", "exit-fake.log", "tinyproxy.log"):
            try:
                with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
                    print("----", name, "\n" + f.read()[-6000:], flush=True)
            except OSError:
                pass
        return 1
    finally:
        stop(driver)
        for p in procs:
            stop(p)
        silent.close()
        for c in held:
            c.close()
        stop(keyring)
        stop(wm)
        try:
            remove_tree(base)
        except OSError:
            pass
    print("PASSED proxy window")
    return 0


if __name__ == "__main__":
    sys.exit(main())
