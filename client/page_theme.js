// The page's light and dark theme: chosen from the address, a cookie or the
// system, switched by the theme button, and kept in step with other parts of
// the page that announce a change.
import { pageRoot } from './page_root.js';

export function setCookie(name, value, days = 365) {
  const expires = new Date(Date.now() + days * 24 * 60 * 60 * 1000).toUTCString();
  document.cookie = `${name}=${encodeURIComponent(value)}; expires=${expires}; path=/; SameSite=Lax`;
}

export function getCookie(name) {
  try {
    let value = '';
    for (const part of document.cookie.split(';')) {
      const separator = part.indexOf('=');
      if (separator < 0) continue;
      if (part.slice(0, separator).trim() === name) value = decodeURIComponent(part.slice(separator + 1).trim());
    }
    return value;
  } catch {
    return '';
  }
}

export function getSystemTheme() {
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function getUrlParameter(name) {
  return new URLSearchParams(window.location.search).get(name) ?? '';
}

export function applyTheme(theme, silent = false) {
  const html = document.documentElement;
  html.setAttribute('data-theme', theme);
  html.classList.toggle('dark', theme === 'dark');
  pageRoot().querySelector('#theme-btn').textContent = theme === 'light' ? 'Dark' : 'Light';
  if (!silent) window.dispatchEvent(new CustomEvent('themeChanged', { detail: { theme } }));
}

export function initializeTheme() {
  const fromUrl = getUrlParameter('mode');
  let theme;
  if (fromUrl === 'dark' || fromUrl === 'light') theme = fromUrl;
  else theme = getCookie('mode') || getSystemTheme();
  applyTheme(theme);
}

function toggleTheme() {
  const theme = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
  applyTheme(theme);
  setCookie('mode', theme, 365);
}

export function wireThemeControls(themeButton) {
  themeButton.addEventListener('click', toggleTheme);
  window.addEventListener('themeChanged', (event) => {
    const theme = event.detail?.theme;
    if (theme && theme !== document.documentElement.getAttribute('data-theme')) applyTheme(theme, true);
  });
}
