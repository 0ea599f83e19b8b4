// The browser test client as served: the page, started on load, and the names
// the served module has always offered to whoever imports it.
export { getServerUrl, TestEngine } from './engine/engine.js';
export { ERROR_CATALOG, ErrorHandler } from './errors.js';
export {
  currentPlatform, hideSettings, loadSettings, PRESETS, restoreSettings, root, saveSettings, showFieldValidation,
  showSettings, startTest, testEngine, testSettings, updateCalculationModeVisibility, updatePacketCountDisplay,
  updateSaveButtonState, visualEngine,
} from './page.js';
export { PRODUCT_SITE_URL } from './product_site.js';
export { applyTheme, getCookie, getSystemTheme, getUrlParameter, initializeTheme, setCookie } from './page_theme.js';
export {
  buildPresets, decodeStoredSettings, DEFAULT_SETTINGS, ERROR_MESSAGES, formatDuration, InputValidator, packetCountFor,
  sanitizeSettingsForPlatform, serializeSettings, SETTINGS_VERSION,
} from './settings.js';
export { VisualizationEngine } from './stage.js';
export { CONFIG, LAYOUTS } from './stage_layout.js';
export { axisLabelTexts, axisRangeFor, formatLossPercent, graphPaths, realPacketsPerVisualFor } from './stage_math.js';
export { Packet, Particle } from './stage_packets.js';
