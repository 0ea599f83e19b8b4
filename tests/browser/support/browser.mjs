// The browsers the pages are tested in: Debian's Chromium, driven by
// Playwright, and Debian's Firefox ESR, driven by Puppeteer over WebDriver
// BiDi (Playwright drives only its own build of Firefox). Each launch has a
// fresh profile and each page a fresh context with its own storage and cookies.
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { describe } from 'node:test';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

import { cpuShareUnavailable, createCpuShare } from './cpu_share.mjs';
import { forwardToHost } from './host_port.mjs';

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

// A browser started on a test host through a tiny wrapper, so that it and
// everything it opens live there (or here, without `ns`); `prelude` runs in
// the wrapper first.
async function hostWrapper(ns, executable, prelude = '') {
  const dir = await mkdtemp(path.join(tmpdir(), 'tessaly-e2e-browser-'));
  const wrapper = path.join(dir, 'browser-on-host');
  await writeFile(wrapper, `#!/bin/sh\n${prelude}exec ${ns ? `ip netns exec ${ns} ` : ''}${executable} "$@"\n`);
  await chmod(wrapper, 0o755);
  return { wrapper, remove: () => rm(dir, { recursive: true, force: true }) };
}

// Every engine's browser offers the same: `newPage({ viewport, init })` gives
// `{ page, slowCpu(rate), close() }`, where `page` answers the part of
// Playwright's page API that the tests use, and `init` is [function, argument]
// to run in each document before its own scripts. `colorScheme` and
// `reducedMotion` are the system's, for the whole browser: Firefox takes them
// only as preferences. `ns` is the test host, or null for this machine.
async function launchChromiumOn(ns, { colorScheme = 'light', reducedMotion = 'no-preference' } = {}) {
  const host = await hostWrapper(ns, '/usr/bin/chromium');
  const browser = await launchBrowser(host.wrapper);
  return {
    async newPage({ viewport = { width: 1280, height: 720 }, init = null } = {}) {
      const context = await browser.newContext({ viewport, colorScheme, reducedMotion });
      if (init) await context.addInitScript(...init);
      const page = await context.newPage();
      return {
        page,
        // Slows the page's scripts and timers, through the DevTools protocol.
        async slowCpu(rate) {
          const session = await context.newCDPSession(page);
          await session.send('Emulation.setCPUThrottlingRate', { rate });
        },
        close: () => context.close(),
      };
    },
    async close() {
      await browser.close();
      await host.remove();
    },
  };
}

let firefoxLaunches = 0;

async function launchFirefoxOn(ns, { colorScheme = 'light', reducedMotion = 'no-preference' } = {}) {
  const cpu = await createCpuShare(`tessaly-e2e-firefox-${process.pid}-${firefoxLaunches++}`);
  const host = await hostWrapper(ns, '/usr/bin/firefox-esr', `echo $$ > ${cpu.procsFile}\n`);
  // Here, the driver finds the agent's port itself.
  const agent = ns ? await forwardToHost(ns) : null;
  const dispose = async () => {
    agent?.close();
    await host.remove();
    await cpu.remove();
  };
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: host.wrapper,
      headless: true,
      debuggingPort: agent?.port,
      extraPrefsFirefox: {
        'layout.css.prefers-color-scheme.content-override': colorScheme === 'dark' ? 0 : 1,
        'ui.prefersReducedMotion': reducedMotion === 'reduce' ? 1 : 0,
      },
    });
  } catch (error) {
    await dispose();
    throw error;
  }
  return {
    async newPage({ viewport = { width: 1280, height: 720 }, init = null } = {}) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport(viewport);
      if (init) await page.evaluateOnNewDocument(...init);
      return {
        page: playwrightShaped(page),
        // Firefox has no such emulation: its whole process tree gets a share
        // of one CPU instead, network and all, as on a slow device.
        slowCpu: (rate) => cpu.slowBy(rate),
        async close() {
          await cpu.slowBy(1);
          await context.close();
        },
      };
    },
    async close() {
      await browser.close();
      await dispose();
    },
  };
}

// A Puppeteer page with the Playwright calls the tests make: actions wait for
// their element, clicks for it to be visible and still.
function playwrightShaped(page) {
  const inElement = async (selector, fn, arg) => {
    const element = await page.waitForSelector(selector);
    try {
      return await element.evaluate(fn, arg);
    } finally {
      await element.dispose();
    }
  };
  const locator = (selector) => ({
    locator: (inner) => locator(`${selector} ${inner}`),
    textContent: () => inElement(selector, (element) => element.textContent),
    getAttribute: (name) => inElement(selector, (element, attribute) => element.getAttribute(attribute), name),
    count: () => page.$$eval(selector, (elements) => elements.length),
  });
  return {
    goto: (url) => page.goto(url),
    // Firefox reports notices of its own WebRTC code, such as "WebRTC: ICE
    // failed, add a TURN server and see about:webrtc for more details", as
    // script errors of the page; they are not the page's errors.
    on: (event, handler) => page.on(event, event === 'pageerror'
      ? (error) => { if (!error.message.startsWith('WebRTC: ')) handler(error); }
      : handler),
    exposeFunction: (name, fn) => page.exposeFunction(name, fn),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitForFunction: (fn) => page.waitForFunction(fn),
    waitForTimeout: (ms) => new Promise((resolve) => { setTimeout(resolve, ms); }),
    click: (selector) => page.locator(selector).setVisibility('visible').click(),
    locator,
    // The picture's bytes, and also to `path` when given.
    screenshot: ({ path: file } = {}) => page.screenshot({ path: file }),
  };
}

// The engines every end-to-end test of the page runs in. `cannotSlowCpu`
// says why the engine's pages cannot be slowed here, or is false;
// `slowsThePageAlone`, whether a slowed CPU slows the page's own scripts and
// timers alone (Chromium's throttling) or the whole browser (a CPU quota).
export const ENGINES = [
  { name: 'Chromium', launchOn: launchChromiumOn, cannotSlowCpu: false, slowsThePageAlone: true },
  { name: 'Firefox', launchOn: launchFirefoxOn, cannotSlowCpu: await cpuShareUnavailable(), slowsThePageAlone: false },
];

// describe(title, options, body) once for each engine, the body given the engine.
export function describeInEachEngine(title, options, body) {
  for (const engine of ENGINES) describe(`${title}, in ${engine.name}`, options, () => body(engine));
}
