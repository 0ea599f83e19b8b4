// Debian's Chromium, headless; Playwright gives each launch a fresh profile
// and each context its own storage and cookies.
import { chromium } from 'playwright-core';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// `executablePath` may be a wrapper that starts /usr/bin/chromium elsewhere,
// such as on a test host of its own.
export function launchBrowser(executablePath = '/usr/bin/chromium') {
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
}
