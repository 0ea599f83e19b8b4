// The real test page, loaded from a real server: the engine's events are
// reported to the test as they happen, and every message sent and received on
// the page's test channel is recorded.

const ENGINE_EVENTS = ['test:started', 'loss-tracking:ready', 'test:sending-complete', 'test:completed', 'test:error',
  'test:disconnected', 'test:reconnected'];

// Runs in the page before its own scripts.
function instrumentPage(storedSettings) {
  if (storedSettings !== null) localStorage.setItem('testSettings', storedSettings);
  window.channelMessages = [];
  window.channelSends = [];
  const createDataChannel = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...args) {
    const channel = createDataChannel.apply(this, args);
    const send = channel.send;
    channel.send = function (data) {
      send.call(this, data);
      window.channelSends.push(data);
    };
    channel.addEventListener('message', (event) => {
      const binary = typeof event.data !== 'string';
      const text = binary ? new TextDecoder().decode(event.data) : event.data;
      let answer = null;
      try {
        answer = JSON.parse(text);
      } catch {
        // recorded as not JSON
      }
      window.channelMessages.push({ binary, answer });
    });
    return channel;
  };
}

class EngineEvents {
  constructor() {
    this.seen = [];
    this.waiters = [];
  }

  push(name, data) {
    this.seen.push({ name, data, at: Date.now() });
    for (const waiter of [...this.waiters]) if (waiter.name === name) waiter.resolve(data);
  }

  of(name) {
    return this.seen.filter((event) => event.name === name).map((event) => event.data);
  }

  // Milliseconds from the first `from` event to the first `to` event.
  between(from, to) {
    const at = (name) => this.seen.find((event) => event.name === name)?.at;
    return at(to) - at(from);
  }

  // The first such event, already seen or still to come.
  waitFor(name, timeoutMs) {
    const seen = this.seen.find((event) => event.name === name);
    if (seen) return Promise.resolve(seen.data);
    return new Promise((resolve, reject) => {
      const waiter = {
        name,
        resolve: (data) => {
          clearTimeout(timer);
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          resolve(data);
        },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no ${name} within ${timeoutMs} ms; events: ${this.seen.map((e) => e.name).join(', ')}`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }
}

// `settings` (an object) is written as the page's stored settings record
// before the page's own scripts run, as if a user had chosen them earlier.
// `browser` is one launched by an engine of ./browser.mjs.
export async function openTestPage(browser, url, { settings = null, viewport } = {}) {
  const stored = settings === null ? null : JSON.stringify(settings);
  const { page, slowCpu, close } = await browser.newPage({ viewport, init: [instrumentPage, stored] });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const events = new EngineEvents();
  await page.exposeFunction('reportEngineEvent', (name, data) => events.push(name, data));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('#svg-stat-sent') !== null);
  await inClientModule(page, (m, names) => {
    for (const name of names) {
      m.testEngine.on(name, (data) => {
        // The final record comes with the baseline from which loss was counted.
        const payload = name === 'test:completed' ? { stats: { ...data }, baseline: { ...m.testEngine.baselineStats } } : data;
        window.reportEngineEvent(name, payload ?? null);
      });
    }
  }, ENGINE_EVENTS);
  return {
    page,
    events,
    errors,
    channelMessages: () => page.evaluate(() => window.channelMessages),
    channelSends: () => page.evaluate(() => window.channelSends),
    // Slows the page `rate` times, as on an old phone.
    slowCpu,
    close,
  };
}

// Calls fn(module, arg) inside the page with the client module the page loaded.
export function inClientModule(page, fn, arg) {
  return page.evaluate(async ([source, argument]) => {
    const module = await import(document.querySelector('script[type=module]').src);
    return new Function('m', 'arg', `return (${source})(m, arg);`)(module, argument);
  }, [fn.toString(), arg]);
}
