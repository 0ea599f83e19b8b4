// The page's error dialog and its short notices.
import { dismissAfter, htmlElement, warningIcon } from './page_helpers.js';
import { pageRoot } from './page_root.js';
import { PRODUCT_SITE_URL } from './product_site.js';

export const ERROR_CATALOG = {
  CONNECTION_FAILED: {
    title: 'Connection Failed',
    message: 'Unable to establish WebRTC connection.',
    technicalHelp: 'WebRTC requires UDP traffic. Common ports: 3478 (STUN), 49152-65535 (media)',
  },
  CONNECTION_TIMEOUT: {
    title: 'Connection Timeout',
    message: 'Connection attempt timed out.',
    technicalHelp: 'ICE negotiation took longer than 30 seconds',
  },
  DATA_CHANNEL_ERROR: {
    title: 'Data Transfer Error',
    message: 'Lost connection during test.',
    technicalHelp: 'DataChannel failed due to network instability',
  },
};

const TOAST_VISIBLE_MS = 3000;
const TOAST_FADE_MS = 300;
const WARNING_ICON = warningIcon(' width="1em" height="1em" aria-hidden="true"');

export class ErrorHandler {
  static ERROR_CATALOG = ERROR_CATALOG;

  static mapErrorMessage(message) {
    const text = String(message ?? '').toLowerCase();
    if (text.includes('timeout')) return 'CONNECTION_TIMEOUT';
    if (text.includes('datachannel') || text.includes('data channel')) return 'DATA_CHANNEL_ERROR';
    return 'CONNECTION_FAILED';
  }

  static showError(errorType, technicalDetails = null, onRetry = null) {
    const key = errorType in ERROR_CATALOG ? errorType : 'CONNECTION_FAILED';
    const entry = ERROR_CATALOG[key];
    const root = pageRoot();
    root.querySelector('#error-detail-modal')?.remove();

    const overlay = htmlElement('div', 'error-modal-overlay');
    overlay.id = 'error-detail-modal';
    const card = htmlElement('div', 'error-modal-compact');
    card.setAttribute('role', 'alertdialog');

    const header = htmlElement('div', 'error-modal-header');
    const icon = htmlElement('span', 'error-icon');
    icon.setAttribute('role', 'img');
    icon.setAttribute('aria-label', 'Warning');
    icon.innerHTML = WARNING_ICON;
    const title = htmlElement('h2', null, entry.title);
    title.id = 'error-modal-title';
    card.setAttribute('aria-labelledby', title.id);
    header.append(icon, title);
    card.append(header, htmlElement('p', 'error-modal-message', entry.message));

    if (entry.technicalHelp || technicalDetails) {
      const hint = htmlElement('div', 'error-modal-technical-hint', entry.technicalHelp || '');
      if (technicalDetails) hint.append(htmlElement('div', 'error-detail', String(technicalDetails)));
      card.append(hint);
    }

    const actions = htmlElement('div', 'error-modal-actions');
    if (onRetry) {
      const retry = htmlElement('button', 'error-btn error-btn-retry', 'Retry');
      retry.type = 'button';
      retry.addEventListener('click', () => onRetry());
      actions.append(retry);
    }
    if (PRODUCT_SITE_URL) {
      const learnMore = htmlElement('a', 'error-btn error-btn-learn', 'Learn More');
      learnMore.href = `${PRODUCT_SITE_URL}/faq.php#${key}`;
      learnMore.target = '_blank';
      learnMore.rel = 'noopener';
      actions.append(learnMore);
    }
    card.append(actions);

    overlay.append(card);
    root.append(overlay);
  }

  static showToast(message, type = 'info') {
    const toast = htmlElement('div', `error-toast error-toast-${type}`, String(message));
    toast.setAttribute('role', 'status');
    pageRoot().append(toast);
    dismissAfter(toast, TOAST_VISIBLE_MS, 'fade-out', TOAST_FADE_MS);
  }
}
