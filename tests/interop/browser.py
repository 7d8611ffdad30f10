"""Headless Chromium for the interop tests, driven by Selenium through ChromeDriver (Debian's
python3-selenium and chromium-driver; the driver is built from the same source as chromium).

The browser is $FENWARP_CHROMIUM, else the first of the usual names on PATH; the driver is
$FENWARP_CHROMEDRIVER, else chromedriver on PATH. Each Browser has a fresh profile folder, and
its driver runs in a process group of its own with the browser under it: Browser.stop() quits
the session, ends whatever of the group is left and removes the folder; the context manager
calls it on every way out.
"""

import os
import shutil
import tempfile

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

from group import WORK, end_group, watch

BROWSERS = ("chromium", "chromium-browser", "google-chrome")
DRIVERS = ("chromedriver",)

# Headless, and nothing that reaches out to the network by itself.
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def find(setting, names):
    path = os.environ.get(setting)
    if path:
        return path
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    raise AssertionError("none of %s found: install it (scripts/setup) or set %s"
                         % (", ".join(names), setting))


class Browser:
    """One Chromium under one ChromeDriver session (context manager)."""

    def __init__(self, timeout=10.0):
        self.timeout = timeout
        self.profile = None
        self.service = None
        self.driver = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=WORK)
        options = webdriver.ChromeOptions()
        options.binary_location = find("FENWARP_CHROMIUM", BROWSERS)
        for flag in FLAGS + ["--user-data-dir=" + os.path.join(self.profile, "profile")]:
            options.add_argument(flag)
        # Chromium refuses to start as root with its sandbox on.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        # The console, where the browser reports why a WebSocket handshake failed.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.service = Service(find("FENWARP_CHROMEDRIVER", DRIVERS),
                               log_path=os.path.join(self.profile, "chromedriver.log"),
                               popen_kw={"start_new_session": True})
        try:
            self.driver = webdriver.Chrome(service=self.service, options=options)
        finally:
            if getattr(self.service, "process", None):
                watch(self.service.process)
        self.driver.set_page_load_timeout(self.timeout)
        self.driver.set_script_timeout(self.timeout)

    def stop(self):
        if self.driver:
            try:
                self.driver.quit()
            except (WebDriverException, OSError):
                pass   # the group goes below all the same
            self.driver = None
        process = getattr(self.service, "process", None)
        if process:
            end_group(process)
        self.service = None
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None

    def open(self, url):
        """Load url in the window and return the HTTP status of the page."""
        self.driver.get(url)
        return self.driver.execute_script(
            "return performance.getEntriesByType('navigation')[0].responseStatus")

    def run(self, function, *args, timeout=None):
        """The value of the JavaScript function called in the page with args; a promise it
        returns is awaited, and a rejection raises."""
        self.driver.set_script_timeout(timeout or self.timeout)
        try:
            return self.driver.execute_script("return (%s)(...arguments)" % function, *args)
        finally:
            self.driver.set_script_timeout(self.timeout)

    def text(self, element_id):
        return self.driver.execute_script(
            "return document.getElementById(arguments[0]).textContent", element_id)

    def wait(self, condition, timeout=None, message=""):
        """The first true value of condition(self), tried until the timeout; then an
        AssertionError with the page's text and console."""
        try:
            return WebDriverWait(self, timeout or self.timeout, poll_frequency=0.1).until(
                condition)
        except TimeoutException:
            raise AssertionError("no %s; the page shows:\n%s\nits console:\n%s" % (
                message, self.run("() => document.body.innerText"), "\n".join(self.console())))

    def console(self):
        """The console messages logged since the last call."""
        return [entry["message"] for entry in self.driver.get_log("browser")]
