// Helpers the test page and the controller page share.

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function htmlElement(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

// A notice stays for visibleMs, then takes exitClass and goes once its exit has played.
export function dismissAfter(element, visibleMs, exitClass, exitMs) {
  setTimeout(() => {
    element.classList.add(exitClass);
    setTimeout(() => element.remove(), exitMs);
  }, visibleMs);
}

// Drawn here rather than taken from an emoji font, which many systems lack.
// `attributes` go on the svg element, after its viewBox.
export const warningIcon = (attributes = '') =>
  `<svg viewBox="0 0 24 24"${attributes} fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 3.5 2.5 20.5h19z"/><path d="M12 10v4.5"/><circle cx="12" cy="17.6" r="0.4" fill="currentColor"/></svg>`;
