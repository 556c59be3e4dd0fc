#!/usr/bin/python3
"""Loads a camera page of zelvo-serve in headless Chromium, reads the live
image's pixels through a canvas, moves one control's slider with the
keyboard, and prints what it saw as one JSON object:
  {"width", "height", "bars": [[r, g, b] x 8], "before", "after"}
Usage: browser_check.py URL CONTROL PRESSES"""
import json
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

READ_BARS = """
const img = document.getElementById('live');
const c = document.createElement('canvas');
c.width = img.naturalWidth;
c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const bars = [];
for (let i = 0; i < 8; ++i) {
  const d = g.getImageData(Math.floor(c.width * (2 * i + 1) / 16), Math.floor(c.height / 3), 1, 1).data;
  bars.push([d[0], d[1], d[2]]);
}
return {width: c.width, height: c.height, bars: bars};
"""


def main():
    url, control, presses = sys.argv[1], sys.argv[2], int(sys.argv[3])
    profile = tempfile.mkdtemp(prefix="zelvo-serve-chromium-")
    options = Options()
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    try:
        driver.get(url)
        wait = WebDriverWait(driver, 10)
        wait.until(lambda d: d.execute_script(
            "const i = document.getElementById('live'); return i.complete && i.naturalWidth > 0;"))
        seen = driver.execute_script(READ_BARS)
        slider = wait.until(lambda d: d.find_element(By.ID, "control-" + control))
        before = int(slider.get_attribute("value"))
        driver.execute_script("arguments[0].focus();", slider)
        for _ in range(presses):
            slider.send_keys(Keys.ARROW_RIGHT)
        # The page writes each step in turn; the last answer shows in the output.
        shown = "return document.querySelector('output[for=\"control-' + arguments[0] + '\"]').textContent;"
        try:
            WebDriverWait(driver, 20).until(lambda d: d.execute_script(shown, control) == str(before + presses))
        except Exception:
            sys.exit("the slider shows %s, the page says %r" % (
                driver.execute_script(shown, control),
                driver.execute_script("return document.getElementById('message').textContent;")))
        wait.until(lambda d: d.execute_script("return writes.then(() => true);"))
        seen.update(before=before, after=int(slider.get_attribute("value")))
        print(json.dumps(seen))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
