#!/usr/bin/env python3
"""The central service's pages in headless Chromium, driven by Selenium.

Started by tests/central/pages_browser_test.cc once the real agent has fed a
service on loopback; everything it needs arrives in the environment:
PAGES_URL (https://127.0.0.1:PORT), PAGES_EMAIL, PAGES_PASSWORD, PAGES_SERVER
(a claimed server), PAGES_HOST (its host name), PAGES_PAYLOAD (a file holding
its newest stored payload), PAGES_COLLECTED (when that payload was collected,
Unix seconds; the agent stopped for a while between its second and third), PAGES_ORPHAN (an orphan whose host name holds markup),
PAGES_ORPHAN_HOST, PAGES_ORPHAN_CODE (the claim code its agent printed), PAGES_SHOTS (directory for the screenshots) and
PAGES_OTHER_EMAIL (a second tenant with the same password and no servers);
for the fleet's own checks PAGES_FLEET_EMAIL (a third tenant, same password,
whose PAGES_FLEET_SERVERS servers tests/central/fleet_fill.h wrote),
PAGES_TYPED_ORPHAN and PAGES_TYPED_CODE (an orphan and the code its agent
printed) and PAGES_AXE (axe-core's axe.min.js); for the alerts' checks
PAGES_ALERT (the name of a critical alert firing on PAGES_SERVER) and
PAGES_ALERT_START (when it became active, Unix seconds).
Prints one line per failed check and exits 1 when any failed.
"""
import datetime
import http.client
import math
import os
import ssl
import sys
import tempfile
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select
from selenium.webdriver.support.ui import WebDriverWait

URL = os.environ["PAGES_URL"]
EMAIL = os.environ["PAGES_EMAIL"]
PASSWORD = os.environ["PAGES_PASSWORD"]
SERVER = os.environ["PAGES_SERVER"]
HOST = os.environ["PAGES_HOST"]
ORPHAN = os.environ["PAGES_ORPHAN"]
ORPHAN_HOST = os.environ["PAGES_ORPHAN_HOST"]
ORPHAN_CODE = os.environ["PAGES_ORPHAN_CODE"]
SHOTS = os.environ["PAGES_SHOTS"]
OTHER_EMAIL = os.environ["PAGES_OTHER_EMAIL"]
FLEET_EMAIL = os.environ["PAGES_FLEET_EMAIL"]
FLEET_SERVERS = int(os.environ["PAGES_FLEET_SERVERS"])
TYPED_ORPHAN = os.environ["PAGES_TYPED_ORPHAN"]
TYPED_CODE = os.environ["PAGES_TYPED_CODE"]
with open(os.environ["PAGES_AXE"], encoding="utf-8") as f:
    AXE = f.read()
COLLECTED = int(os.environ["PAGES_COLLECTED"])
ALERT = os.environ["PAGES_ALERT"]
ALERT_START = int(os.environ["PAGES_ALERT_START"])
with open(os.environ["PAGES_PAYLOAD"], encoding="utf-8") as f:
    PAYLOAD = f.read()

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def click_and_wait(driver, element):
    """Clicks an element that leads to a new page, and waits for that page:
    click() may return before the browser has left the old one."""
    # A mark on the old page's window: the new page's window has none. (The
    # old document's nodes cannot serve: asked about after it is gone,
    # Chromium at times answers with an error instead of "stale".)
    driver.execute_script("window.vardellOldPage = true")
    element.click()
    WebDriverWait(driver, 30).until(lambda d: d.execute_script(
        "return window.vardellOldPage === undefined && document.readyState === 'complete'"))


def raw_request(method, path, body=None, cookie=None):
    """One request without following redirects: (status, Location)."""
    parsed = urllib.parse.urlparse(URL)
    # The test service's certificate comes from a throw-away CA on loopback.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection(parsed.hostname, parsed.port, context=ctx, timeout=30)
    headers = {}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    if cookie:
        headers["Cookie"] = cookie
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    resp.read()
    conn.close()
    return resp.status, resp.getheader("Location")


def payload_value(name):
    """The value of a single-line block NAME|value|seconds of the payload."""
    for line in PAYLOAD.split("\n"):
        if line.startswith(name + "|") and line.count("|") >= 2:
            return line[len(name) + 1:line.rindex("|")]
    return None


def browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1400,1800",
                 # Only the loopback test service, whose CA the browser does not know.
                 "--ignore-certificate-errors",
                 "--user-data-dir=" + profile_dir):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def no_alert(driver):
    try:
        driver.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def main():
    # Signed out, every page answers 303 to the sign-in, which is to lead
    # back to the page (the fleet is where it leads anyway); so does a form
    # post, which is not sent again.
    pages = [("/", ""), ("/tvx/fleet", ""),
             ("/tvx/server/" + SERVER, "?next=%2Ftvx%2Fserver%2F" + SERVER),
             ("/tvx/server/" + ORPHAN + "?code=AB", "?next=%2Ftvx%2Fserver%2F" + ORPHAN + "%3Fcode%3DAB"),
             ("/tvx/server/" + SERVER + "/payload", "?next=%2Ftvx%2Fserver%2F" + SERVER + "%2Fpayload"),
             ("/tvx/no-such-page", "?next=%2Ftvx%2Fno-such-page")]
    for path, next_query in pages:
        status, location = raw_request("GET", path)
        check((status, location) == (303, "/tvx/signin" + next_query), f"signed out GET {path} gave {status} {location}")
    status, location = raw_request("POST", "/tvx/server/" + ORPHAN + "/claim", body="csrf=x")
    check((status, location) == (303, "/tvx/signin"), f"signed out claim gave {status} {location}")

    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            run_browser(driver)
            run_fleet_checks(driver)
            run_alert_checks(driver)
        finally:
            driver.quit()
    if failures:
        return 1
    print("all page checks passed")
    return 0


def run_browser(driver):
    driver.get(URL + "/tvx/fleet")
    check(driver.current_url == URL + "/tvx/signin", "fleet signed out led to " + driver.current_url)

    # A wrong password keeps the browser on the sign-in page.
    driver.find_element(By.ID, "email").send_keys(EMAIL)
    driver.find_element(By.ID, "password").send_keys("not the password")
    click_and_wait(driver, driver.find_element(By.ID, "signin-button"))
    check(driver.find_element(By.ID, "message").text == "Wrong e-mail address or password.",
          "wrong password message")
    # The address typed is kept; the password is not.
    check(driver.find_element(By.ID, "email").get_attribute("value") == EMAIL, "e-mail not kept")
    check(driver.find_element(By.ID, "password").get_attribute("value") == "", "password kept")

    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    click_and_wait(driver, driver.find_element(By.ID, "signin-button"))
    check(driver.current_url == URL + "/tvx/fleet", "sign-in led to " + driver.current_url)
    cookies = {c["name"]: c for c in driver.get_cookies()}
    session = cookies.get("__Host-vardell-session")
    check(session is not None and session["httpOnly"] and session["secure"]
          and session.get("sameSite") == "Strict", f"session cookie {session}")

    # The fleet lists the enrolled host (and not the orphan).
    hosts = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server td:first-child a:not(.alert-badge)")]
    check(hosts == [HOST], f"fleet hosts {hosts}")
    driver.save_screenshot(os.path.join(SHOTS, "fleet.png"))

    # The server page shows the stored payload's value and plots with points.
    click_and_wait(driver, driver.find_element(By.LINK_TEXT, HOST))
    check(driver.current_url == URL + "/tvx/server/" + SERVER, "server link led to " + driver.current_url)
    # Each field in its own cell, named by the catalogue, holding the
    # payload's number in base units (a percentage as a ratio).
    for block, metric, field, index, scale in (("MEMORY_USAGE", "memory_usage", "used_ratio", 2, 0.01),
                                               ("MEMORY_USAGE", "memory_usage", "total_bytes", 0, 1048576),
                                               ("CPU_USAGE", "cpu_usage", "user_ratio", 0, 0.01)):
        want = payload_value(block)
        cells = driver.find_elements(By.CSS_SELECTOR, f'td[data-metric="{metric}"][data-field="{field}"]')
        got = [c.get_attribute("data-value") for c in cells]
        ok = want is not None and len(got) == 1 and \
            abs(float(got[0]) - float(want.split("|")[index]) * scale) <= 1e-9 * max(1.0, abs(float(got[0])))
        check(ok, f"{metric}.{field} shows {got}, payload holds {want}")
    check("|" not in "".join(c.text for c in driver.find_elements(By.CSS_SELECTOR, "td.num")),
          "a raw value line in a number cell")
    plots = driver.find_elements(By.CSS_SELECTOR, "figure.plot")
    check(len(plots) >= 8, f"{len(plots)} plots")
    for plot_id in ("cpu", "memory", "load", "connections", "tps", "cache", "disk"):
        buckets = driver.find_elements(By.CSS_SELECTOR, f"#plot-{plot_id} rect.bucket")
        check(len(buckets) >= 1, f"plot {plot_id} holds {len(buckets)} buckets")
    check(len(driver.find_elements(By.ID, "download-payload")) == 1, "payload download link")
    driver.save_screenshot(os.path.join(SHOTS, "server.png"))
    check_time_ranges(driver)
    check_chart_titles_and_gap(driver)
    check_drill_downs(driver)

    # A form posted without its token is refused, with the session cookie.
    cookie = "__Host-vardell-session=" + session["value"] if session else ""
    status, _ = raw_request("POST", "/tvx/server/" + ORPHAN + "/claim", body="", cookie=cookie)
    check(status == 403, f"claim without token gave {status}")
    status, _ = raw_request("POST", "/tvx/server/" + ORPHAN + "/claim", body="csrf=forged", cookie=cookie)
    check(status == 403, f"claim with a forged token gave {status}")
    status, _ = raw_request("POST", "/tvx/signout", body="", cookie=cookie)
    check(status == 403, f"sign-out without token gave {status}")

    # The orphan's host name is shown as text and runs nothing.
    title_before = "pg_vardell central"
    driver.get(URL + "/tvx/server/" + ORPHAN)
    check(driver.find_element(By.TAG_NAME, "h1").text == ORPHAN_HOST,
          "orphan heading " + driver.find_element(By.TAG_NAME, "h1").text)
    check(no_alert(driver), "an alert opened")
    check(driver.title == ORPHAN_HOST + " - " + title_before, "title " + driver.title)
    check(len(driver.find_elements(By.TAG_NAME, "script")) == 0, "a script element in the page")
    check(driver.execute_script("return window.pwned === undefined"), "the host name's script ran")

    # Opened by its identifier alone, the page asks for the claim code; a
    # wrong one leaves the server an orphan.
    code_field = driver.find_element(By.ID, "claim-code")
    check(code_field.get_attribute("type") == "text", "claim code field " + str(code_field.get_attribute("type")))
    code_field.send_keys("WRONG234")
    click_and_wait(driver, driver.find_element(By.ID, "claim-button"))
    check(driver.find_element(By.ID, "message").text == "Wrong claim code.", "wrong code message")
    check(len(driver.find_elements(By.ID, "orphan")) == 1, "claimed with a wrong code")
    # That page answers 403 on purpose: its load is the only complaint.
    errors = [e for e in console_errors(driver) if "status of 403" not in e["message"]]
    check(errors == [], f"console errors {errors}")

    # The claim link carries the code, and the button claims with it.
    driver.get(URL + "/tvx/server/" + ORPHAN + "?code=" + ORPHAN_CODE)
    check(driver.find_element(By.ID, "claim-code").get_attribute("type") == "hidden", "claim link's code field")
    click_and_wait(driver, driver.find_element(By.ID, "claim-button"))
    check(driver.current_url == URL + "/tvx/server/" + ORPHAN, "claim led to " + driver.current_url)
    check(len(driver.find_elements(By.ID, "orphan")) == 0, "still an orphan after the claim")
    driver.get(URL + "/tvx/fleet")
    hosts = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server td:first-child a:not(.alert-badge)")]
    check(sorted(hosts) == sorted([HOST, ORPHAN_HOST]), f"fleet after claim {hosts}")

    errors = console_errors(driver)
    check(errors == [], f"console errors {errors}")

    click_and_wait(driver, driver.find_element(By.ID, "signout"))
    check(driver.current_url == URL + "/tvx/signin", "sign-out led to " + driver.current_url)
    for path, next_query in (("/tvx/fleet", ""), ("/tvx/server/" + SERVER, "?next=%2Ftvx%2Fserver%2F" + SERVER)):
        driver.get(URL + path)
        check(driver.current_url == URL + "/tvx/signin" + next_query,
              f"{path} after sign-out showed {driver.current_url}")
    status, location = raw_request("GET", "/tvx/fleet", cookie=cookie)
    check((status, location) == (303, "/tvx/signin"), f"old session cookie gave {status} {location}")

    errors = console_errors(driver)
    check(errors == [], f"console errors {errors}")

    # Another tenant sees none of these servers, not even by their addresses.
    driver.get(URL + "/tvx/signin")
    driver.find_element(By.ID, "email").send_keys(OTHER_EMAIL)
    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    click_and_wait(driver, driver.find_element(By.ID, "signin-button"))
    check(driver.current_url == URL + "/tvx/fleet", "other tenant's sign-in led to " + driver.current_url)
    hosts = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server td:first-child a:not(.alert-badge)")]
    check(hosts == [], f"other tenant's fleet {hosts}")
    other = {c["name"]: c for c in driver.get_cookies()}.get("__Host-vardell-session")
    other_cookie = "__Host-vardell-session=" + other["value"] if other else ""
    for path in ("/tvx/server/" + SERVER, "/tvx/server/" + ORPHAN, "/tvx/server/" + SERVER + "/payload"):
        status, _ = raw_request("GET", path, cookie=other_cookie)
        check(status == 404, f"other tenant's GET {path} gave {status}")
    driver.get(URL + "/tvx/server/" + SERVER)
    check(HOST not in driver.page_source, "other tenant's page shows the host")
    # The one page above that answers 404 on purpose is the only complaint.
    errors = [e for e in console_errors(driver) if "status of 404" not in e["message"]]
    check(errors == [], f"console errors {errors}")



# ---- the fleet at scale, sign-in and claim, on a phone, dark, and axe-core ----

def fleet_server(i):
    """What tests/central/fleet_fill.h wrote for server i."""
    return {"id": "srvF%04d" % i, "host": "vm" if i <= 2 else "fleet-%04d" % i,
            "region": ("eu", "us", "ap")[i % 3], "stale": i % 10 == 0, "failing": i % 25 == 3,
            "tags": ["env=" + ("prod" if i % 2 == 0 else "test")] + (["special"] if i % 100 == 7 else []),
            "cpu": i * 37 % 100 if i % 50 else None}


FLEET = [fleet_server(i) for i in range(1, FLEET_SERVERS + 1)]


def fleet_hosts(driver):
    return [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server td:first-child a:not(.alert-badge)")]


def fleet_count(driver):
    return driver.find_element(By.ID, "fleet-count").text


def axe_violations(driver):
    """axe-core's serious and critical findings on the page. The pages allow
    no script, so axe is run by the driver (DevTools evaluation, which the
    page's Content-Security-Policy does not govern), never by the page."""
    driver.execute_script(AXE)
    found = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']}).then("
        " r => done(r.violations.map(v => ({id: v.id, impact: v.impact, nodes: v.nodes.length,"
        "  first: v.nodes[0] ? v.nodes[0].html : ''}))),"
        " e => done([{id: 'axe failed: ' + e, impact: 'critical', nodes: 0, first: ''}]));")
    return [v for v in found if v["impact"] in ("serious", "critical")]


def check_axe(driver, what):
    bad = axe_violations(driver)
    check(bad == [], f"axe-core on {what}: {bad}")


def emulate(driver, width, height, mobile, scheme="light"):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": scheme}]})


def check_fits(driver, what, width):
    """The page is laid out for the screen (its viewport setting taken) and
    nothing in it is wider."""
    inner, scroll = driver.execute_script(
        "return [window.innerWidth, document.documentElement.scrollWidth]")
    check(inner == width, f"{what} at {width} px: innerWidth {inner}")
    check(scroll <= inner, f"{what} at {width} px: scrollWidth {scroll} > {inner}")


def sign_in(driver, email, expect_url):
    driver.find_element(By.ID, "email").clear()
    driver.find_element(By.ID, "email").send_keys(email)
    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    click_and_wait(driver, driver.find_element(By.ID, "signin-button"))
    check(driver.current_url == expect_url, f"sign-in as {email} led to {driver.current_url}, not {expect_url}")


def run_fleet_checks(driver):
    driver.delete_all_cookies()
    emulate(driver, 1366, 900, False)

    # Signed out, a shared view of the fleet leads to the sign-in and back.
    view = "/tvx/fleet?sort=host&page=3"
    driver.get(URL + view)
    check(driver.current_url == URL + "/tvx/signin?next=%2Ftvx%2Ffleet%3Fsort%3Dhost%26page%3D3",
          "signed out fleet view led to " + driver.current_url)
    check(driver.find_element(By.CSS_SELECTOR, "label[for=email]").text == "E-mail", "e-mail label")
    check_axe(driver, "sign-in")
    driver.save_screenshot(os.path.join(SHOTS, "signin-1366.png"))
    sign_in(driver, FLEET_EMAIL, URL + view)

    # Sorted by host and paged: 100 a page, the total, the page's place.
    by_host = sorted(FLEET, key=lambda s: (s["host"], s["id"]))
    check(fleet_count(driver) == f"Servers 201\u2013300 of {FLEET_SERVERS}", "count " + fleet_count(driver))
    check(fleet_hosts(driver) == [s["host"] for s in by_host[200:300]], "page 3 by host")
    check(driver.find_element(By.ID, "page-of").text == "Page 3 of 10", "page of")
    click_and_wait(driver, driver.find_element(By.ID, "page-next"))
    check(driver.current_url == URL + "/tvx/fleet?sort=host&page=4", "next page " + driver.current_url)
    check(fleet_hosts(driver) == [s["host"] for s in by_host[300:400]], "page 4 by host")
    click_and_wait(driver, driver.find_element(By.ID, "page-last"))
    check(fleet_count(driver) == f"Servers 901\u2013{FLEET_SERVERS} of {FLEET_SERVERS}", "last page count")
    # The two hosts called "vm", last by host, told apart by alias and by id.
    last_rows = driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server")
    told = [r.find_element(By.CSS_SELECTOR, "td:first-child").text for r in last_rows[-2:]]
    check(told == ["vm (vm-alias)", "vm (srvF0002)"], f"duplicate hosts shown as {told}")
    check([r.find_element(By.CSS_SELECTOR, "td.sid").text for r in last_rows[-2:]] == ["srvF0001", "srvF0002"],
          "id column")
    # A page past the last shows the last; a bad value is refused.
    driver.get(URL + "/tvx/fleet?sort=host&page=77")
    check(driver.find_element(By.ID, "page-of").text == "Page 10 of 10", "page past the last")
    driver.get(URL + "/tvx/fleet?sort=password")
    check(driver.find_element(By.ID, "message").text == "Unknown sort column.", "bad sort column")

    # Sorting by a column's heading: CPU highest first, then lowest.
    driver.get(URL + "/tvx/fleet")
    check_axe(driver, "fleet")
    driver.save_screenshot(os.path.join(SHOTS, "fleet-1366.png"))
    click_and_wait(driver, driver.find_element(By.ID, "sort-cpu"))
    check(driver.current_url == URL + "/tvx/fleet?sort=cpu&dir=desc", "CPU sort link " + driver.current_url)
    cpus = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server td[data-label=CPU]")]
    check(cpus[:2] == ["99.0%", "99.0%"] and len(cpus) == 100, f"highest CPU first {cpus[:3]}")
    click_and_wait(driver, driver.find_element(By.ID, "sort-cpu"))
    cpus = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server td[data-label=CPU]")]
    lowest = ["%.1f%%" % c for c in sorted(s["cpu"] for s in FLEET if s["cpu"] is not None)[:2]]
    check(cpus[:2] == lowest, f"lowest CPU first {cpus[:3]}, not {lowest}")

    # Search by host, id and tag, through the form; the URL keeps it (the
    # form's empty fields left out).
    for typed, want in (("fleet-012", [s for s in FLEET if "fleet-012" in s["host"]]),
                        ("SRVF0500", [FLEET[499]]),
                        ("special", [s for s in FLEET if "special" in s["tags"]])):
        driver.get(URL + "/tvx/fleet?sort=id")
        driver.find_element(By.ID, "q").send_keys(typed)
        click_and_wait(driver, driver.find_element(By.ID, "apply"))
        check(driver.current_url == URL + "/tvx/fleet?q=" + typed + "&sort=id", "search URL " + driver.current_url)
        check(fleet_hosts(driver) == [s["host"] for s in want], f"search {typed}: {fleet_hosts(driver)}")
        check(fleet_count(driver) == f"Servers 1\u2013{len(want)} of {len(want)}", f"search {typed} count")

    # Filters by region, tag and state together.
    driver.get(URL + "/tvx/fleet?sort=id")
    Select(driver.find_element(By.ID, "region")).select_by_value("eu")
    Select(driver.find_element(By.ID, "tag")).select_by_value("env=prod")
    Select(driver.find_element(By.ID, "state")).select_by_value("stale")
    click_and_wait(driver, driver.find_element(By.ID, "apply"))
    want = [s for s in FLEET if s["region"] == "eu" and "env=prod" in s["tags"] and s["stale"]]
    check(driver.current_url == URL + "/tvx/fleet?region=eu&tag=env%3Dprod&state=stale&sort=id",
          "filter URL " + driver.current_url)
    check(fleet_hosts(driver) == [s["host"] for s in want], f"filtered {fleet_hosts(driver)}")
    ages = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server td[data-label='Last payload']")]
    check(all(a.endswith("(stale)") or a == "no payload" for a in ages), f"stale filter ages {ages}")
    driver.get(URL + "/tvx/fleet?state=failing&sort=id")
    check(fleet_hosts(driver) == [s["host"] for s in FLEET if s["failing"]], "failing filter")

    # An alias and tags set on the server's page; shown as text, found by search.
    sid = FLEET[4]["id"]
    driver.get(URL + "/tvx/server/" + sid)
    check_axe(driver, "server page")
    alias = "<b>db primary</b> & co"
    driver.find_element(By.ID, "alias").send_keys(alias)
    driver.find_element(By.ID, "tags").clear()
    driver.find_element(By.ID, "tags").send_keys("Env=Prod, rack-7")
    click_and_wait(driver, driver.find_element(By.ID, "labels-button"))
    check(driver.current_url == URL + "/tvx/server/" + sid, "labels saved led to " + driver.current_url)
    check(driver.find_element(By.ID, "alias").get_attribute("value") == alias, "alias kept")
    check(driver.find_element(By.ID, "tags").get_attribute("value") == "env=prod, rack-7", "tags kept")
    driver.find_element(By.ID, "tags").send_keys(", no good!")
    click_and_wait(driver, driver.find_element(By.ID, "labels-button"))
    check(driver.find_element(By.ID, "labels-message").text == "A tag holds only a-z, 0-9 and . _ - : = /",
          "bad tag message")
    check_axe(driver, "labels refused")
    driver.get(URL + "/tvx/fleet?q=rack-7")
    rows = driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server")
    check(len(rows) == 1 and rows[0].find_element(By.CSS_SELECTOR, "td.alias").text == alias,
          "alias in the fleet")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#fleet td.alias b")) == 0, "alias markup drawn")
    check([t.text for t in rows[0].find_elements(By.CSS_SELECTOR, ".tag")] == ["env=prod", "rack-7"], "tags shown")

    # The labels form, like every form, needs the page's token.
    session = {c["name"]: c for c in driver.get_cookies()}.get("__Host-vardell-session")
    cookie = "__Host-vardell-session=" + session["value"] if session else ""
    status, _ = raw_request("POST", "/tvx/server/" + sid + "/labels", body="alias=forged&tags=", cookie=cookie)
    check(status == 403, f"labels without token gave {status}")

    # A sign-in told to lead off the site leads to the fleet.
    for evil in ("%2F%2Fevil.example%2Ftvx%2Ffleet", "https%3A%2F%2Fevil.example%2F", "%2F%5Cevil.example"):
        driver.delete_all_cookies()
        driver.get(URL + "/tvx/signin?next=" + evil)
        sign_in(driver, FLEET_EMAIL, URL + "/tvx/fleet")

    # The claim link followed signed out: after sign-in, straight to the claim.
    driver.delete_all_cookies()
    link = "/tvx/server/" + TYPED_ORPHAN + "?code=" + TYPED_CODE
    driver.get(URL + link)
    sign_in(driver, FLEET_EMAIL, URL + link)
    check(driver.find_element(By.ID, "claim-code").get_attribute("type") == "hidden", "claim link's code")
    check(len(driver.find_elements(By.ID, "claim-button")) == 1, "claim button after sign-in")
    check_axe(driver, "orphan page")

    # The claim page, from the fleet: a wrong code, then the code typed by
    # hand as people do (lower case, a dash), with no server id.
    driver.get(URL + "/tvx/fleet")
    click_and_wait(driver, driver.find_element(By.ID, "claim-link"))
    check(driver.current_url == URL + "/tvx/claim", "claim link led to " + driver.current_url)
    check_axe(driver, "claim page")
    driver.save_screenshot(os.path.join(SHOTS, "claim-1366.png"))
    driver.find_element(By.ID, "claim-code").send_keys("WRONG234")
    click_and_wait(driver, driver.find_element(By.ID, "claim-code-button"))
    check(driver.find_element(By.ID, "message").text == "Wrong claim code.", "wrong typed code")
    check(driver.find_element(By.ID, "claim-code").get_attribute("value") == "", "wrong code shown again")
    driver.find_element(By.ID, "claim-code").send_keys(TYPED_CODE[:4].lower() + "-" + TYPED_CODE[4:])
    click_and_wait(driver, driver.find_element(By.ID, "claim-code-button"))
    check(driver.current_url == URL + "/tvx/server/" + TYPED_ORPHAN, "typed claim led to " + driver.current_url)
    check(len(driver.find_elements(By.ID, "orphan")) == 0, "still an orphan after the typed code")

    # On a 390 px phone: laid out for it, nothing wider; then dark.
    emulate(driver, 390, 844, True)
    for path, shot in (("/tvx/fleet", "fleet-390"), ("/tvx/claim", "claim-390"),
                       ("/tvx/fleet?q=fleet-01&sort=cpu", None), ("/tvx/server/" + sid, None)):
        driver.get(URL + path)
        check_fits(driver, path, 390)
        if shot:
            driver.save_screenshot(os.path.join(SHOTS, shot + ".png"))
    check_axe(driver, "server page at 390 px")
    driver.get(URL + "/tvx/fleet")
    check_axe(driver, "fleet at 390 px")
    emulate(driver, 390, 844, True, "dark")
    driver.get(URL + "/tvx/fleet")
    colours = driver.execute_script(
        "const s = getComputedStyle(document.body); return [s.backgroundColor, s.color]")
    check(colours == ["rgb(21, 22, 26)", "rgb(232, 232, 234)"], f"dark colours {colours}")
    check_axe(driver, "fleet, dark")
    driver.save_screenshot(os.path.join(SHOTS, "fleet-390-dark.png"))
    click_and_wait(driver, driver.find_element(By.ID, "signout"))
    check_fits(driver, "sign-in", 390)
    check_axe(driver, "sign-in, dark")
    emulate(driver, 390, 844, True)
    driver.get(URL + "/tvx/signin")
    driver.save_screenshot(os.path.join(SHOTS, "signin-390.png"))
    # A server page with its charts and tables fits a phone too.
    sign_in(driver, EMAIL, URL + "/tvx/fleet")
    driver.get(URL + "/tvx/server/" + SERVER)
    check_fits(driver, "the server page with payloads", 390)
    check_axe(driver, "the server page with payloads at 390 px")
    emulate(driver, 1366, 900, False)
    # The focus ring shows on a focused field.
    driver.get(URL + "/tvx/fleet")
    driver.find_element(By.ID, "q").click()
    ring = driver.execute_script("return getComputedStyle(document.activeElement).outlineStyle")
    check(ring == "solid", "focus outline " + str(ring))


# ---- the server page's time ranges, charts and drill-down pages ----

TICK_STEPS = [60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800,
              1209600, 2592000]
DRILL_DOWNS = ["databases", "statements", "locks", "replication", "backups", "pooler"]


def payload_lines(name):
    """The value lines of block NAME (a single line keeps its seconds field)."""
    return [line[len(name) + 1:] for line in PAYLOAD.split("\n") if line.startswith(name + "|")]


def utc_text(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def shown_range(driver):
    """The range the page shows, from its from and to fields (Unix seconds)."""
    def parse(field):
        text = driver.find_element(By.ID, field).get_attribute("value")
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
    return parse("range-from"), parse("range-to")


def expected_ticks(start, end):
    """The time axis's labels in UTC for a range: round times, eight steps at most."""
    span = max(1, end - start)
    step = next((s for s in TICK_STEPS if span / s <= 8), TICK_STEPS[-1])
    out, t = [], math.ceil(start / step) * step
    while t <= end and len(out) <= 8:
        d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
        day = step >= 86400 or (span >= 86400 and d.hour == 0 and d.minute == 0)
        out.append(d.strftime("%b %d") if day else d.strftime("%H:%M"))
        t += step
    return out


def axis_labels(driver, plot_id):
    return [e.get_attribute("textContent")
            for e in driver.find_elements(By.CSS_SELECTOR, f"#plot-{plot_id} text.tick-x")]


def chart_value(x):
    """A value as the charts write it: two decimals under 10, one under 100."""
    text = f"{x:.{0 if abs(x) >= 100 else 1 if abs(x) >= 10 else 2}f}"
    return text.rstrip("0").rstrip(".") if "." in text else text


def screenshots(driver, name):
    """The page at a desktop's and a phone's width, whole; its content never
    wider than the window."""
    def viewport(width, height):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    for width in (1366, 390):
        viewport(width, 900)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        viewport(width, min(max(height, 900), 8000))
        wide = driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        check(wide <= 0, f"{name} at {width} px is {wide} px too wide")
        driver.save_screenshot(os.path.join(SHOTS, f"{name}-{width}.png"))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def check_time_ranges(driver):
    """Each preset, zoom and step link, and the from/to form, show their
    range on the charts' time axis."""
    driver.get(URL + "/tvx/server/" + SERVER)
    # A history of seconds is shown over the shortest range, not as a sliver of a day.
    check(driver.find_element(By.ID, "range-1h").get_attribute("aria-current") == "page",
          "a new server's page does not show its last hour")
    # Times in UTC, whatever the server's own zone.
    if driver.find_element(By.ID, "range-zone").text == "times in UTC":
        click_and_wait(driver, driver.find_element(By.ID, "range-zone"))
    check("tz=utc" in driver.current_url, "zone link led to " + driver.current_url)
    for preset, seconds in (("1h", 3600), ("6h", 21600), ("24h", 86400), ("7d", 604800), ("30d", 2592000)):
        click_and_wait(driver, driver.find_element(By.ID, "range-" + preset))
        check(driver.current_url == URL + "/tvx/server/" + SERVER + "?range=" + preset + "&tz=utc",
              f"range {preset} led to {driver.current_url}")
        start, end = shown_range(driver)
        check(end - start == seconds, f"range {preset} shows {start}..{end}")
        check(abs(end - COLLECTED) < 600, f"range {preset} ends at {end}, not now")
        labels = axis_labels(driver, "cpu")
        check(labels == expected_ticks(start, end), f"range {preset}: axis {labels}, want {expected_ticks(start, end)}")
        check(driver.find_element(By.ID, "range-shown").text ==
              f"From {utc_text(start)} to {utc_text(end)}", "range text " + driver.find_element(By.ID, "range-shown").text)
    click_and_wait(driver, driver.find_element(By.ID, "range-1h"))
    start, end = shown_range(driver)
    moves = (("range-in", (start + 900, end - 900)), ("range-back", (start - 900, start + 900)),
             ("range-out", (start - 1800, start + 1800)),
             # Later stops at now (a second or two on).
             ("range-forward", (start, end)))
    for link, (want_start, want_end) in moves:
        click_and_wait(driver, driver.find_element(By.ID, link))
        got = shown_range(driver)
        slack = 5 if link == "range-forward" else 0
        check(0 <= got[0] - want_start <= slack and got[1] - got[0] == want_end - want_start,
              f"{link} shows {got}, want {(want_start, want_end)}")
        labels = axis_labels(driver, "cpu")
        check(labels == expected_ticks(*got), f"{link}: axis {labels}, want {expected_ticks(*got)}")
    # Any from and to, typed in the form.
    start, end = COLLECTED - 1200, COLLECTED - 600
    for field, value in (("range-from", rfc3339(start)), ("range-to", rfc3339(end))):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    click_and_wait(driver, driver.find_element(By.ID, "range-show"))
    check(shown_range(driver) == (start, end), f"the form shows {shown_range(driver)}")
    check(axis_labels(driver, "cpu") == expected_ticks(start, end), f"form range axis {axis_labels(driver, 'cpu')}")
    # A range the page refuses says why.
    driver.get(URL + "/tvx/server/" + SERVER + "?range=2h")
    check(driver.find_element(By.ID, "message").text == "range must be one of 1h, 6h, 24h, 7d, 30d",
          "bad range message " + driver.find_element(By.ID, "message").text)


def check_chart_titles_and_gap(driver):
    """Over ten minutes, a bucket per second: the newest payload's bucket
    is titled with its time and value, and the agent's pause is a gap."""
    start, end = COLLECTED - 600, COLLECTED + 40
    driver.get(URL + "/tvx/server/" + SERVER + f"?from={start}&to={end}&tz=utc")
    cpu = float(payload_value("CPU_USAGE")) * 0.01
    want = f"{utc_text(COLLECTED)}: {chart_value(cpu * 100)} %"
    titles = [e.get_attribute("textContent") for e in driver.find_elements(By.CSS_SELECTOR, "#plot-cpu rect.bucket title")]
    check(len(titles) == 4, f"cpu buckets {titles}")
    check(titles[-1:] == [want], f"newest cpu bucket titled {titles[-1:]}, want {want}")
    lines = driver.find_elements(By.CSS_SELECTOR, "#plot-cpu polyline.mean")
    check(len(lines) == 2, f"cpu chart drawn as {len(lines)} lines, want two around the gap")
    screenshots(driver, "server")


def check_drill_downs(driver):
    """Each drill-down page, reached from the server page with its range,
    shows a value the newest payload holds."""
    pool = payload_lines("CONNECTION_POOL_STATS")[0].split("|")
    size = payload_lines("DATABASE_SIZE")[0].split("|")
    backup = {line.split("|")[0]: line.split("|")[1] for line in payload_lines("CORVAIL_BACKUP")}
    wants = {
        "databases": [(f'td[data-database="{pool[0]}"][data-metric="connection_pool_stats"][data-field="backends"]',
                       "data-value", float(pool[1])),
                      (f'td[data-database="{size[0]}"][data-metric="pg_database_size"][data-field="bytes"]',
                       "data-value", float(size[1]))],
        "statements": [('td[data-metric="active_queries"][data-field="sessions"]', "data-value",
                        float(payload_value("ACTIVE_QUERIES")))],
        "locks": [('td[data-metric="deadlocks"][data-field="total"]', "data-value",
                   float(payload_value("DEADLOCKS")))],
        "replication": [('td[data-metric="replication_lag"][data-field="seconds"]', "data-value",
                         float(payload_value("REPLICATION_LAG"))),
                        ('td[data-metric="pg_replica"][data-field="role"]', "text", payload_value("REPLICA"))],
        "backups": [('#m-corvail_backup td[data-field="value"]', "text", backup.get("backup_processes"))],
        "pooler": [('td[data-metric="pgbouncer_stats"][data-field="status"]', "text",
                    payload_value("PGBOUNCER_STATS"))],
    }
    check(backup.get("backup_processes") is not None, f"backup lines {backup}")
    for page in DRILL_DOWNS:
        driver.get(URL + "/tvx/server/" + SERVER + "?range=6h&tz=utc")
        click_and_wait(driver, driver.find_element(By.ID, "drill-" + page))
        check(driver.current_url == f"{URL}/tvx/server/{SERVER}/{page}?range=6h&tz=utc",
              f"drill-down {page} led to {driver.current_url}")
        check(driver.find_element(By.ID, "host").text == HOST, f"{page} heading")
        start, end = shown_range(driver)
        check(end - start == 21600, f"{page} shows {start}..{end}")
        for selector, attribute, want in wants[page]:
            cells = driver.find_elements(By.CSS_SELECTOR, selector)
            got = [c.get_attribute("textContent") if attribute == "text" else float(c.get_attribute(attribute))
                   for c in cells]
            if page == "backups":
                rows = driver.find_elements(By.XPATH, "//section[@id='m-corvail_backup']//tr[th='backup_processes']"
                                                      "/td[@data-field='value']")
                got = [r.get_attribute("textContent") for r in rows]
            check(got == [want], f"{page}: {selector} shows {got}, payload holds {want}")
        check(driver.find_element(By.ID, "back").get_attribute("href") ==
              f"{URL}/tvx/server/{SERVER}?range=6h&tz=utc", f"{page} back link")
        screenshots(driver, page)
    # The statements page charts its single-value metrics over the range.
    driver.get(f"{URL}/tvx/server/{SERVER}/statements?from={COLLECTED - 600}&to={COLLECTED + 40}&tz=utc")
    buckets = driver.find_elements(By.CSS_SELECTOR, "#plot-active_queries-sessions rect.bucket")
    check(len(buckets) == 4, f"active_queries chart holds {len(buckets)} buckets")
    # The statements' order goes back to the server page and comes again by
    # its drill-down link, and the range form passes it on.
    by_calls = f"{URL}/tvx/server/{SERVER}/statements?range=6h&tz=utc&sort=calls"
    driver.get(by_calls)
    click_and_wait(driver, driver.find_element(By.ID, "back"))
    check(driver.current_url == f"{URL}/tvx/server/{SERVER}?range=6h&tz=utc&sort=calls",
          "statements back link led to " + driver.current_url)
    click_and_wait(driver, driver.find_element(By.ID, "drill-statements"))
    check(driver.current_url == by_calls, "statements link led to " + driver.current_url)
    click_and_wait(driver, driver.find_element(By.ID, "range-show"))
    asked = urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)
    check(asked.get("sort") == ["calls"] and asked.get("tz") == ["utc"], "range form asked " + driver.current_url)
    # The refused range above answers 400 on purpose: its load is the only complaint.
    errors = [e for e in console_errors(driver) if "status of 400" not in e["message"]]
    check(errors == [], f"console errors {errors}")

# ---- the alerts: a firing one on the alerts, fleet and server pages; a silence and a rule by form ----

def alert_rows(driver):
    return [[c.text for c in r.find_elements(By.CSS_SELECTOR, "td")]
            for r in driver.find_elements(By.CSS_SELECTOR, "#alerts tr.firing")]


def form_of(driver, button_id):
    return driver.find_element(By.ID, button_id).find_element(By.XPATH, "./ancestor::form")


def run_alert_checks(driver):
    driver.delete_all_cookies()
    emulate(driver, 1366, 900, False)
    driver.get(URL + "/tvx/signin")
    sign_in(driver, EMAIL, URL + "/tvx/fleet")

    # The fleet marks the server, and its state filter keeps it.
    rows = driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server")
    badges = [b.text for b in driver.find_elements(By.CSS_SELECTOR, "#fleet tr.server .alert-badge")]
    check(fleet_hosts(driver)[:1] == [HOST] and badges == ["1 firing (critical)"],
          f"fleet marks {fleet_hosts(driver)} {badges} ({len(rows)} rows)")
    Select(driver.find_element(By.ID, "state")).select_by_value("alerting")
    click_and_wait(driver, driver.find_element(By.ID, "apply"))
    check(driver.current_url == URL + "/tvx/fleet?state=alerting", "alerting filter URL " + driver.current_url)
    check(fleet_hosts(driver) == [HOST], f"alerting filter {fleet_hosts(driver)}")

    # The badge leads to the alerts page, which lists it firing, since when,
    # linked to its server's page over the hour either side of its start.
    click_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "#fleet tr.server a.alert-badge"))
    check(driver.current_url == URL + "/tvx/alerts", "alert badge led to " + driver.current_url)
    firing = alert_rows(driver)
    check(len(firing) == 1 and firing[0][:4] == ["firing", ALERT, HOST + " " + SERVER, "critical"],
          f"firing alerts {firing}")
    check_axe(driver, "alerts page")
    link = driver.find_element(By.CSS_SELECTOR, "#alerts tr.firing td a")
    at_start = f"/tvx/server/{SERVER}?from={ALERT_START - 3600}&to={ALERT_START + 3600}"
    check(link.get_attribute("href") == URL + at_start, "alert link " + str(link.get_attribute("href")))
    click_and_wait(driver, link)
    check(driver.current_url == URL + at_start, "alert link led to " + driver.current_url)
    # The server page has it at the top, with since when.
    box = driver.find_elements(By.CSS_SELECTOR, "#firing-alerts li")
    check([b.text.split(" since ")[0] for b in box] == [ALERT + " (critical)"], f"server page alerts {[b.text for b in box]}")
    check(len(box) == 1 and box[0].text.endswith(" UTC"), "since when on the server page")

    # Silenced from the alerts page, by whom and why.
    driver.get(URL + "/tvx/alerts")
    silence = form_of(driver, "silence")
    silence.find_element(By.NAME, "server").send_keys(SERVER)
    silence.find_element(By.NAME, "for").send_keys("2h")
    silence.find_element(By.NAME, "comment").send_keys("kernel upgrade")
    click_and_wait(driver, driver.find_element(By.ID, "silence"))
    check(driver.current_url == URL + "/tvx/alerts", "silence led to " + driver.current_url)
    silenced = [[c.text for c in r.find_elements(By.CSS_SELECTOR, "td")][:5]
                for r in driver.find_elements(By.CSS_SELECTOR, "#silences tr")[1:]]
    check(len(silenced) == 1 and silenced[0][0] == SERVER and silenced[0][3:] == [EMAIL, "kernel upgrade"],
          f"silences {silenced}")

    # A rule added with the page's form joins the tenant's rules.
    add = form_of(driver, "add-rule")
    for name, value in (("metric", "pg_connections"), ("field", "sessions"), ("op", ">"), ("value", "500"),
                        ("for", "5m")):
        add.find_element(By.NAME, name).send_keys(value)
    Select(add.find_element(By.NAME, "severity")).select_by_value("warning")
    click_and_wait(driver, driver.find_element(By.ID, "add-rule"))
    check(driver.current_url == URL + "/tvx/alerts", "rule added led to " + driver.current_url)
    rules = [[r.find_element(By.NAME, n).get_attribute("value") for n in ("metric", "field", "op", "value", "for")]
             for r in driver.find_elements(By.CSS_SELECTOR, "#rules tr")[1:]]
    check(rules == [["memory_usage", "used_ratio", ">", "0.001", "0s"], ["pg_connections", "sessions", ">", "500", "5m"]],
          f"rules {rules}")
    check(alert_rows(driver)[:1] and alert_rows(driver)[0][1] == ALERT, "still firing while silenced")

    check_axe(driver, "alerts page with a silence and rules")
    screenshots(driver, "alerts")
    emulate(driver, 390, 844, True)
    driver.get(URL + "/tvx/alerts")
    check_fits(driver, "/tvx/alerts", 390)
    check_axe(driver, "alerts page at 390 px")
    emulate(driver, 1366, 900, False)
    # Every page's header leads to the claim page.
    click_and_wait(driver, driver.find_element(By.CSS_SELECTOR, 'header a[href="/tvx/claim"]'))
    check(driver.current_url == URL + "/tvx/claim", "header's claim link led to " + driver.current_url)


if __name__ == "__main__":
    sys.exit(main())

