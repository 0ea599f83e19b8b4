// Keyboard use of a modal dialog: focus moves into it when it opens, Tab and
// Shift+Tab go round within it, Escape closes it, and focus goes back to
// where it was before the dialog opened.

const TABBABLE = 'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])';

// What Tab can reach: enabled and laid out (not hidden, not in a closed details).
const tabbablesIn = (container) => [...container.querySelectorAll(TABBABLE)]
  .filter((element) => !element.disabled && element.getClientRects().length > 0);

// `dialog` is the element with the dialog role, focusable itself; `close` is
// what Escape does.
export function dialogFocus(dialog, close) {
  let opener = null;
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    const tabbables = tabbablesIn(dialog);
    if (tabbables.length === 0) return;
    const active = document.activeElement;
    let next = null;
    if (event.shiftKey && (active === tabbables[0] || active === dialog)) next = tabbables.at(-1);
    else if (!event.shiftKey && active === tabbables.at(-1)) next = tabbables[0];
    if (next) {
      event.preventDefault();
      next.focus();
    }
  });
  return {
    opened() {
      opener = document.activeElement;
      dialog.focus();
    },
    closed() {
      opener?.focus();
      opener = null;
    },
  };
}
