// Helpers the test page and the controller page share.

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

// A line icon on a 24 by 24 grid in the text's colour; `attributes` go on the
// svg element, after its viewBox.
export const strokeIcon = (strokeWidth, shapes, attributes = '') =>
  `<svg viewBox="0 0 24 24"${attributes} fill="none" stroke="currentColor" stroke-width="${strokeWidth}" stroke-linecap="round" stroke-linejoin="round">${shapes}</svg>`;

// Drawn here rather than taken from an emoji font, which many systems lack.
export const warningIcon = (attributes) =>
  strokeIcon(2.2, '<path d="M12 3.5 2.5 20.5h19z"/><path d="M12 10v4.5"/><circle cx="12" cy="17.6" r="0.4" fill="currentColor"/>', attributes);
