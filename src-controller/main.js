import { sleep } from '../client/engine/sleep.js';
import { dismissAfter, htmlElement, strokeIcon, warningIcon } from '../client/page_helpers.js';

const { invoke, listen } = window.__TESSALY__;

const DEFAULT_PORT = 4000;
const MAX_PORT = 65535;
const STATUS_POLLS = 20;
const STATUS_POLL_GAP_MS = 500;
const SPLASH_MIN_MS = 800;
const SPLASH_FADE_MS = 600;
const QUEUED_LINE_GAP_MS = 60;
const TOAST_MS = 2500;
const TOAST_EXIT_MS = 300;
const MAX_CHARS_EXPECTED = 95;
const MIN_FONT_SIZE = 15;
const KEEP_SCREEN_ON = 'plugin:keep-screen-on|keep_screen_on';
const REFUSED_PORT_KEYS = ['e', 'E', '.', '+', '-'];

const ARROW_ICON = strokeIcon(2.5, '<path d="M4 12h15M13 6l6 6-6 6"/>');
const CLIPBOARD_ICON = strokeIcon(2,
  '<rect x="8" y="3" width="8" height="4" rx="1"/><path d="M16 5h2a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h2"/>');
const WARNING_ICON = warningIcon();
const CHECK_ICON = strokeIcon(2.5, '<circle cx="12" cy="12" r="9"/><path d="M8 12.5l2.7 2.7L16.2 9.5"/>');

let isCurrentlyRunning = false;
let isProcessing = false;
let isSplashActive = true;
const initialLogQueue = [];
let isWakeLockProcessing = false;

listen('server-log', (event) => log(event.payload.message, event.payload.level)).catch((e) =>
  console.error('Failed to listen to server-log:', e),
);

if (navigator.userAgent.toLowerCase().includes('android')) {
  document.documentElement.classList.add('is-android');
}

const appStartTime = Date.now();
const splash = document.getElementById('splash');
const headerTitle = document.querySelector('header h1');
const consoleEl = document.getElementById('console');
const donateBtn = document.getElementById('donateBtn');
const updatesBtn = document.getElementById('updatesBtn');
const toggleBtn = document.getElementById('toggleBtn');
const changePortBtn = document.getElementById('changePortBtn');
const portInput = document.getElementById('portInput');
const toastContainer = document.getElementById('toast-container');

function log(message, level = 'info') {
  if (isSplashActive) {
    initialLogQueue.push({ message, level });
    return;
  }
  const line = htmlElement('div', 'line animate');
  const text = htmlElement('span', `msg-${level}`);
  text.innerHTML = message;
  line.append(htmlElement('span', 'prefix', 'Tessaly-Server : '), text);
  consoleEl.append(line);
  requestAnimationFrame(() => {
    consoleEl.scrollTop = consoleEl.scrollHeight;
  });
}

function showToast(message) {
  const toast = htmlElement('div', 'toast');
  const icon = htmlElement('span', 'toast-icon');
  icon.innerHTML = CHECK_ICON;
  toast.append(icon, htmlElement('span', null, message));
  toastContainer.append(toast);
  dismissAfter(toast, TOAST_MS, 'exit', TOAST_EXIT_MS);
}

function getNetworkLogHTML(network) {
  const address = `http://${network.lan_ip}:${network.port}`;
  return (
    'Listening on ' +
    `<span class="icon-wrapper icon-arrow">${ARROW_ICON}</span>` +
    `<span class="copy-trigger" data-copy="${address}">${address}` +
    `<span class="icon-wrapper icon-clipboard">${CLIPBOARD_ICON}</span></span>`
  );
}

function logNetwork(network) {
  log(getNetworkLogHTML(network));
  if (network.is_mobile) {
    log(`<span class="icon-wrapper" role="img" aria-label="Warning">${WARNING_ICON}</span> Wi-Fi or Ethernet is recommended.`, 'warning');
  }
}

// Markup-free: the host's texts may quote what the user wrote in the settings.
function asText(value) {
  return htmlElement('span', null, String(value)).innerHTML;
}

// The host's failure text, then the server's own error when a run gave one.
function logStartFailure(failure) {
  log(`Error: ${asText(failure.error)}`, 'warning');
  if (failure.cause) log(`Server error: ${asText(failure.cause)}`, 'error');
}

function updateUIState() {
  toggleBtn.disabled = isProcessing;
  changePortBtn.disabled = isProcessing;
  portInput.disabled = isProcessing;
  toggleBtn.textContent = isCurrentlyRunning ? 'Stop Server' : 'Start Server';
  toggleBtn.classList.add('btn-stop');
  toggleBtn.classList.toggle('start-mode', !isCurrentlyRunning);
  toggleBtn.style.opacity = isProcessing ? '0.6' : '1';
  toggleBtn.style.cursor = isProcessing ? 'wait' : 'pointer';
}

// One command at a time: the controls wait, disabled, until it is over.
async function exclusively(task) {
  if (isProcessing) return;
  isProcessing = true;
  updateUIState();
  try {
    await task();
  } finally {
    isProcessing = false;
    updateUIState();
  }
}

function startServer(requestedPort) {
  return exclusively(async () => {
    const port = requestedPort || parseInt(portInput.value, 10) || DEFAULT_PORT;
    try {
      log(`Checking availability of port ${port}...`);
      await sleep(400);
      const network = await invoke('start_server', { port });
      log(`Port ${network.port} is available.`);
      log('Server starting...');
      await sleep(300);
      log('Server started.');
      logNetwork(network);
      isCurrentlyRunning = true;
    } catch (e) {
      // The shell's own argument errors leave the host's record of an earlier start.
      const failure = await invoke('get_start_failure').catch(() => null);
      logStartFailure(failure?.error === String(e) ? failure : { error: e });
    }
  });
}

function stopServer() {
  return exclusively(async () => {
    try {
      log('Stopping...');
      await invoke('stop_server');
      await sleep(500);
      log('Server Stopped.', 'warning');
      isCurrentlyRunning = false;
    } catch (e) {
      log(`Error stopping: ${e}`, 'warning');
    }
  });
}

async function changePort() {
  let newPort = parseInt(portInput.value, 10);
  if (Number.isNaN(newPort) || newPort < 1) {
    newPort = DEFAULT_PORT;
    showToast(`Invalid port. Using default ${DEFAULT_PORT}.`);
  } else if (newPort > MAX_PORT) {
    newPort = MAX_PORT;
    showToast(`Port capped at ${MAX_PORT}.`);
  }
  portInput.value = newPort;
  log(`Changing port to ${newPort}...`);
  if (isCurrentlyRunning) await stopServer();
  await startServer(newPort);
}

async function flushInitialLogs() {
  while (initialLogQueue.length > 0) {
    const { message, level } = initialLogQueue.shift();
    log(message, level);
    await sleep(QUEUED_LINE_GAP_MS);
  }
}

function hideSplash() {
  splash.classList.add('hidden');
  isSplashActive = false;
  flushInitialLogs();
  setTimeout(() => {
    splash.remove();
    updateConsoleFont();
  }, SPLASH_FADE_MS);
}

function checkInitialStatus() {
  return exclusively(async () => {
    try {
      log('Initializing system components...');
      log('Connecting to background services...');
      log('Initializing network interfaces...');
      // The host answers once its automatic start is over; a start that has
      // already failed will not come up by waiting.
      let running = false;
      let failure = null;
      for (let poll = 0; poll < STATUS_POLLS; poll++) {
        running = await invoke('get_server_status');
        if (running) break;
        failure = await invoke('get_start_failure');
        if (failure) break;
        await sleep(STATUS_POLL_GAP_MS);
      }
      isCurrentlyRunning = running;
      if (running) {
        const network = await invoke('get_network_info');
        log(`Server automatically started on port ${network.port}`);
        logNetwork(network);
        portInput.value = network.port;
      } else {
        if (failure) logStartFailure(failure);
        log('Server could not start automatically. Please start it manually.', 'warning');
      }
    } catch (e) {
      console.error('Initial check failed:', e);
      log('Failed to detect server status.', 'warning');
    } finally {
      setTimeout(hideSplash, Math.max(0, SPLASH_MIN_MS - (Date.now() - appStartTime)));
    }
  });
}

async function initActionButtons() {
  try {
    const config = await invoke('get_button_config');
    // A link the build gave no address goes, rather than lead nowhere.
    const link = (button, label, url) => {
      if (!url) {
        button.remove();
        return;
      }
      button.querySelector('.label').textContent = label;
      button.addEventListener('click', () => invoke('open_url', { url }).catch((e) => console.error('Failed to open link:', e)));
    };
    link(donateBtn, config.donate_label, config.donate_url);
    link(updatesBtn, config.updates_label, config.updates_url);
  } catch (e) {
    console.error('Failed to initialize action buttons:', e);
  }
}

async function requestWakeLock() {
  if (isWakeLockProcessing) return;
  isWakeLockProcessing = true;
  try {
    await invoke(KEEP_SCREEN_ON, { enable: true });
    console.log('Native Wake Lock is active');
  } catch {
    if ('wakeLock' in navigator) {
      // The browser holds the lock until the page is hidden; showing it again asks anew.
      try {
        await navigator.wakeLock.request('screen');
      } catch {
        // The desktop keeps its own screen policy then.
      }
    }
  } finally {
    isWakeLockProcessing = false;
  }
}

async function handleFirstInteraction() {
  await requestWakeLock();
  document.removeEventListener('click', handleFirstInteraction);
  document.removeEventListener('touchstart', handleFirstInteraction);
}

function updateVh() {
  const height = window.visualViewport ? window.visualViewport.height : window.innerHeight;
  document.documentElement.style.setProperty('--vh', `${height / 100}px`);
  window.scrollTo(0, 0);
}

// Sized so that a line of about the target length fits the console's width,
// but never smaller than the header's title on wide screens.
function updateConsoleFont() {
  const h = headerTitle ? parseFloat(getComputedStyle(headerTitle).fontSize) : 24;
  const style = getComputedStyle(consoleEl);
  let w = consoleEl.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (!(w > 0)) w = Math.max(320, window.innerWidth - 40);

  let target = MAX_CHARS_EXPECTED;
  let floor = MIN_FONT_SIZE;
  if (w < 450) {
    target = 105;
    floor = 15;
  } else if (w >= 1000) {
    target = 75;
    floor = 15;
  } else if (w >= 750) {
    target = 92;
    floor = 15;
  }
  let size = Math.max(floor, w / (target * 0.52));

  const portrait = window.matchMedia('(orientation: portrait)').matches;
  if (w > 600) {
    const m = portrait && w >= 1000 ? 1.3 : portrait && w >= 750 ? 1.04 : 1.02;
    size = Math.max(size, h * m);
  } else if (w >= 450) {
    size = Math.max(size, h);
  }
  consoleEl.style.fontSize = `${size}px`;
  document.documentElement.style.setProperty('--icon-size', `${0.9 * size}px`);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (err) {
    console.error('Could not copy text: ', err);
    const area = htmlElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    try {
      area.select();
      document.execCommand('copy');
    } finally {
      area.remove();
    }
  }
}

toggleBtn.addEventListener('click', () => (isCurrentlyRunning ? stopServer() : startServer()));
changePortBtn.addEventListener('click', changePort);
portInput.addEventListener('keydown', (event) => {
  if (REFUSED_PORT_KEYS.includes(event.key)) event.preventDefault();
});
portInput.addEventListener('input', () => {
  portInput.value = portInput.value.replace(/[^0-9]/g, '');
});

initActionButtons();
checkInitialStatus();

document.addEventListener('click', handleFirstInteraction);
document.addEventListener('touchstart', handleFirstInteraction);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') requestWakeLock();
});

(window.visualViewport || window).addEventListener('resize', () => {
  updateVh();
  updateConsoleFont();
});
updateVh();
updateConsoleFont();

consoleEl.addEventListener('click', async (event) => {
  const trigger = event.target.closest('.copy-trigger');
  if (!trigger || !consoleEl.contains(trigger)) return;
  try {
    await copyText(trigger.dataset.copy);
    showToast('Link copied to clipboard');
  } catch {
    log('Failed to copy to clipboard.', 'warning');
  }
});
