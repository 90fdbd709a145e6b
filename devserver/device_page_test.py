#!/usr/bin/env python3
"""The device approval page in a real browser (headless Chromium, no
JavaScript): approve, deny, a wrong password, an expired code, pasted code
forms, and the refusals of framing and of form posts from another site.

    device_page_test.py PATH/TO/kiv-devserver

Exits 77 (skipped, with the reason) where Chromium, its driver or selenium
is missing.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.wait import WebDriverWait
except ImportError as e:  # pragma: no cover - depends on the machine
    print(f"SKIP: python3-selenium is not installed ({e}); KIV_SETUP_BROWSER=1 bash scripts/setup.sh")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    print("SKIP: chromium or chromedriver is not installed; KIV_SETUP_BROWSER=1 bash scripts/setup.sh")
    sys.exit(SKIP)

SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else ""


def post(url, body, headers=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


class Server:
    """A kiv-devserver with the control interface, on a fresh data folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-device-page-")
        self.proc = subprocess.Popen(
            [SERVER, "--listen", "127.0.0.1:0", "--storage-listen", "127.0.0.1:0",
             "--data", self.dir + "/data", "--control", "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.api = line.split("api=")[1].split()[0]
        status, _ = post(self.api + "/control/seed", {
            "users": [{"username": "alice", "email": "alice@example.com",
                       "password": "alice-password", "is_developer": True}]})
        assert status == 200

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_device(self):
        status, d = post(self.api + "/v1/auth/device/init", {})
        assert status == 200, d
        return d

    def poll(self, device):
        return post(self.api + "/v1/auth/device/token", {"device_code": device["device_code"]})[0]

    def status_of(self, user_code):
        with urllib.request.urlopen(self.api + "/control/devices") as r:
            for d in json.loads(r.read())["devices"]:
                if d["user_code"] == user_code:
                    return d["status"]
        return None


class OtherSite:
    """Pages of another origin: one that frames the approval page, one
    whose form posts an approval to it."""

    def __init__(self, api, user_code):
        self.dir = tempfile.mkdtemp(prefix="kiv-other-site-")
        with open(os.path.join(self.dir, "frame.html"), "w") as f:
            f.write(f'<!doctype html><iframe id="f" src="{api}/device?user_code={user_code}"'
                    ' width="600" height="600"></iframe>')
        with open(os.path.join(self.dir, "post.html"), "w") as f:
            f.write(f'<!doctype html><form method="post" action="{api}/device">'
                    f'<input type="hidden" name="user_code" value="{user_code}">'
                    '<input type="hidden" name="login" value="alice@example.com">'
                    '<input type="hidden" name="password" value="alice-password">'
                    '<button id="go" name="action" value="approve">Win a prize</button></form>')
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=self.dir, **k)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def close(self):
        self.httpd.shutdown()
        shutil.rmtree(self.dir, ignore_errors=True)


def gone(element):
    """Whether the page that held element has been replaced. Asked while the
    answer loads, the driver reports a node of the old page either as stale
    or as not belonging to the document; any other error means ask again."""
    try:
        element.is_enabled()
        return False
    except StaleElementReferenceException:
        return True
    except WebDriverException as e:
        return "does not belong to the document" in str(e)


class DevicePageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
            opts.add_argument(arg)
        # The page must work without JavaScript.
        opts.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
        cls.browser = webdriver.Chrome(service=Service(DRIVER), options=opts)
        cls.browser.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.srv.close()

    def text(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def submit(self, button):
        # A click only starts the form post: wait until the page it was on
        # has gone and the answer has a body, or a loaded machine reads the
        # old page, or none.
        b = self.browser
        old = b.find_element(By.TAG_NAME, "html")
        button.click()
        WebDriverWait(b, 30).until(lambda _: gone(old))
        WebDriverWait(b, 30).until(expected_conditions.presence_of_element_located((By.TAG_NAME, "body")))

    def fill(self, code=None, login="alice@example.com", password="alice-password", button="approve"):
        b = self.browser
        if code is not None:
            field = b.find_element(By.NAME, "user_code")
            field.clear()
            field.send_keys(code)
        field = b.find_element(By.NAME, "login")
        field.clear()
        field.send_keys(login)
        b.find_element(By.NAME, "password").send_keys(password)
        self.submit(b.find_element(By.CSS_SELECTOR, f'button[value="{button}"]'))

    def test_approve_says_what_and_who(self):
        d = self.srv.start_device()
        self.browser.get(d["verification_uri_complete"])
        viewport = self.browser.find_element(By.CSS_SELECTOR, 'meta[name="viewport"]')
        self.assertIn("width=device-width", viewport.get_attribute("content"))
        page = self.text()
        self.assertIn(d["user_code"], page)
        self.assertIn("requested at", page)
        self.assertIn("Only approve a sign-in that you started", page)
        self.assertEqual(self.srv.poll(d), 401)
        self.fill()
        self.assertIn("signed in as alice (alice@example.com)", self.text())
        self.assertEqual(self.srv.poll(d), 200)

    def test_deny(self):
        d = self.srv.start_device()
        self.browser.get(d["verification_uri_complete"])
        self.fill(button="deny")
        self.assertIn("Sign-in denied", self.text())
        self.assertEqual(self.srv.poll(d), 400)

    def test_wrong_password_keeps_the_email(self):
        d = self.srv.start_device()
        self.browser.get(d["verification_uri_complete"])
        self.fill(password="not-it")
        self.assertIn("Wrong email or password", self.text())
        b = self.browser
        self.assertEqual(b.find_element(By.NAME, "login").get_attribute("value"), "alice@example.com")
        self.assertEqual(b.find_element(By.NAME, "user_code").get_attribute("value"), d["user_code"])
        self.assertEqual(b.find_element(By.NAME, "password").get_attribute("value"), "")
        self.assertEqual(self.srv.status_of(d["user_code"]), "pending")

    def test_expired_code(self):
        post(self.srv.api + "/control/settings", {"device_expires_in": 0})
        try:
            d = self.srv.start_device()
        finally:
            post(self.srv.api + "/control/settings", {"device_expires_in": 600})
        self.browser.get(d["verification_uri_complete"])
        self.assertIn("has expired", self.text())
        self.fill()
        self.assertIn("has expired", self.text())
        self.assertEqual(self.srv.poll(d), 410)

    def test_pasted_code_forms(self):
        forms = [lambda c: c.lower(), lambda c: c.replace("-", ""),
                 lambda c: "  " + c + " ", lambda c: " " + c.lower().replace("-", " ") + "\t"]
        for form in forms:
            d = self.srv.start_device()
            typed = form(d["user_code"])
            self.browser.get(self.srv.api + "/device")
            self.fill(code=typed)
            self.assertIn("signed in as alice", self.text(), repr(typed))
            self.assertEqual(self.srv.poll(d), 200, repr(typed))

    def test_other_sites_can_neither_frame_nor_post(self):
        d = self.srv.start_device()
        with urllib.request.urlopen(d["verification_uri_complete"]) as r:
            self.assertEqual(r.headers["Cache-Control"], "no-store")
            self.assertEqual(r.headers["X-Frame-Options"], "DENY")
            self.assertIn("frame-ancestors 'none'", r.headers["Content-Security-Policy"])
        other = OtherSite(self.srv.api, d["user_code"])
        try:
            b = self.browser
            b.get(other.url + "/frame.html")
            b.switch_to.frame(b.find_element(By.ID, "f"))
            self.assertEqual(b.find_elements(By.NAME, "password"), [], "the page rendered in a frame")
            b.switch_to.default_content()

            b.get(other.url + "/post.html")
            self.submit(b.find_element(By.ID, "go"))
            self.assertIn("another site", self.text())
            self.assertEqual(self.srv.status_of(d["user_code"]), "pending")
            self.assertEqual(self.srv.poll(d), 401)
        finally:
            other.close()


if __name__ == "__main__":
    if not SERVER:
        sys.exit("usage: device_page_test.py PATH/TO/kiv-devserver")
    unittest.main(verbosity=2)
