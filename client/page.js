// The page: its one test engine and stage, the settings dialog, and the
// wiring between them and the page's controls.
import { TestEngine } from './engine/engine.js';
import { dialogFocus } from './dialog_focus.js';
import { ErrorHandler } from './errors.js';
import { htmlElement } from './page_helpers.js';
import { pageRoot } from './page_root.js';
import { initializeTheme, wireThemeControls } from './page_theme.js';
import { linkToProductSite } from './product_site.js';
import {
  DEFAULT_SETTINGS, InputValidator, buildPresets, decodeStoredSettings, formatDuration, packetCountFor,
  sanitizeSettingsForPlatform, serializeSettings,
} from './settings.js';
import { VisualizationEngine } from './stage.js';

const SETTINGS_STORAGE_KEY = 'testSettings';

// A missing page configuration counts as the public web service.
export const currentPlatform = () => window.TEST_CONFIG?.platform ?? 'web';

export const PRESETS = buildPresets(window.TEST_CONFIG);

export const testSettings = { ...DEFAULT_SETTINGS };

export const testEngine = new TestEngine();
export const root = pageRoot();
export const visualEngine = new VisualizationEngine(root);
const ui = lookUpElements();
const settingsFocus = dialogFocus(ui.settingsDialog, hideSettings);

export async function startTest() {
  const s = testSettings;
  ui.startOverlay.classList.add('hidden');
  await testEngine.startTest(s.packetCount, s.packetInterval, s.direction, s.duration, s.packetSize,
    s.autoInterval, s.calculationMode, s.realtimeWindow);
}

export function showSettings() {
  ui.settingsModal.classList.add('active');
  settingsFocus.opened();
}

export function hideSettings() {
  ui.settingsModal.classList.remove('active');
  settingsFocus.closed();
}

export function updatePacketCountDisplay() {
  const count = testSettings.packetCount;
  ui.countDisplay.textContent = count === Infinity ? '∞ Unlimited packets' : `${Number(count).toLocaleString()} packets`;
}

export function updateCalculationModeVisibility() {
  const { preset, duration } = testSettings;
  const shown = preset === 'stress' && (duration === Infinity || duration >= 300);
  ui.calculationModeGroup.classList.toggle('hidden', !shown);
  if (shown && testSettings.calculationMode === null) testSettings.calculationMode = 'realtime';
  if (!shown) testSettings.calculationMode = 'cumulative';
  for (const radio of ui.calculationModeRadios) radio.checked = radio.value === testSettings.calculationMode;
}

export function showFieldValidation(fieldId, validation) {
  const field = root.querySelector(`#${fieldId}`);
  if (!field) return;
  let message = ui.fieldMessages.get(field);
  if (validation.valid) {
    field.classList.remove('field-error');
    if (message) {
      message.classList.remove('visible');
      message.textContent = '';
    }
    return;
  }
  if (!message) {
    message = htmlElement('div', 'field-error-message');
    field.parentElement.appendChild(message);
    ui.fieldMessages.set(field, message);
  }
  field.classList.add('field-error');
  message.textContent = validation.error;
  message.classList.add('visible');
}

const clearFieldMark = (fieldId) => showFieldValidation(fieldId, { valid: true });

export function updateSaveButtonState() {
  const button = ui.startFromModal;
  const blocked = root.querySelector('.field-error') !== null;
  button.disabled = blocked;
  button.style.opacity = blocked ? '0.5' : '1';
  button.style.cursor = blocked ? 'not-allowed' : 'pointer';
  if (blocked) button.title = 'Please fix validation errors before starting test';
  else button.removeAttribute('title');
}

export function saveSettings() {
  try {
    window.localStorage.setItem(SETTINGS_STORAGE_KEY, serializeSettings(testSettings));
  } catch {
    ErrorHandler.showToast('Settings could not be saved. Your changes may be lost.', 'warning');
  }
}

export function loadSettings() {
  try {
    const storage = window.localStorage;
    const { record, discard } = decodeStoredSettings(storage.getItem(SETTINGS_STORAGE_KEY), currentPlatform());
    if (discard) storage.removeItem(SETTINGS_STORAGE_KEY);
    return record;
  } catch {
    ErrorHandler.showToast('Could not load saved settings. Using defaults.', 'warning');
    return null;
  }
}

function markOnly(buttons, chosen) {
  for (const button of buttons) button.classList.toggle('active', button === chosen);
}

function markPreset(key) {
  root.setAttribute('data-preset', key);
  markOnly(ui.presetButtons, ui.presetButtons.find((button) => button.dataset.preset === key));
}

function setDurationLabels(valueText, rightEndText) {
  ui.durationValue.textContent = valueText;
  ui.sliderEndLabel.textContent = rightEndText;
}

// The count follows duration and interval while the duration is finite.
function recountPackets() {
  if (Number.isFinite(testSettings.duration)) {
    testSettings.packetCount = packetCountFor(testSettings.duration, testSettings.packetInterval);
  }
  updatePacketCountDisplay();
}

function showInterval(value) {
  ui.intervalInput.value = String(value);
  clearFieldMark('packet-interval');
}

function applyPreset(key) {
  const preset = PRESETS[key];
  testSettings.preset = key;
  markPreset(key);
  testSettings.packetInterval = preset.interval;
  testSettings.calculationMode = null;
  if (currentPlatform() === 'self' && preset.duration === Infinity) {
    ui.slider.max = '3660';
    ui.slider.value = '3660';
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    setDurationLabels('Unlimited', 'Unlimited');
  } else {
    ui.slider.max = '300';
    ui.slider.value = String(preset.duration);
    testSettings.duration = preset.duration;
    testSettings.packetCount = preset.packetCount;
    setDurationLabels(formatDuration(preset.duration), '5m');
  }
  showInterval(preset.interval);
  updateSaveButtonState();
  updatePacketCountDisplay();
  updateCalculationModeVisibility();
  saveSettings();
}

const SLIDER_UNLIMITED = 3660;
const SELF_MAX_FINITE_DURATION = 3600;

function onSliderMoved() {
  const position = Number(ui.slider.value);
  const self = currentPlatform() === 'self';
  if (self && position >= SLIDER_UNLIMITED) {
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    setDurationLabels('Unlimited', 'Unlimited');
    updatePacketCountDisplay();
  } else {
    // Positions between the finite limit and the unlimited stop keep the limit.
    const duration = self ? Math.min(position, SELF_MAX_FINITE_DURATION) : position;
    testSettings.duration = duration;
    recountPackets();
    const top = Number(ui.slider.max);
    setDurationLabels(formatDuration(duration), top <= 300 ? '5m' : `${Math.floor(top / 60)}m`);
  }
  updateCalculationModeVisibility();
  saveSettings();
}

function onIntervalTyped() {
  testSettings.autoInterval = false;
  ui.autoCheckbox.checked = false;
  showFieldValidation('packet-interval', InputValidator.validatePacketInterval(ui.intervalInput.value));
  updateSaveButtonState();
}

function onIntervalCommitted() {
  const result = InputValidator.validatePacketInterval(ui.intervalInput.value);
  if (result.valid) {
    testSettings.packetInterval = result.value;
    showInterval(result.value);
    recountPackets();
    saveSettings();
  } else {
    showInterval(testSettings.packetInterval);
  }
  updateSaveButtonState();
}

function onAutoToggled() {
  testSettings.autoInterval = ui.autoCheckbox.checked;
  if (testSettings.autoInterval) {
    testSettings.packetInterval = PRESETS[testSettings.preset].interval;
    showInterval(testSettings.packetInterval);
    recountPackets();
    updateSaveButtonState();
  }
  saveSettings();
}

function onSizeTyped() {
  showFieldValidation('packet-size', InputValidator.validatePacketSize(ui.sizeInput.value, currentPlatform()));
  updateSaveButtonState();
}

function onSizeCommitted() {
  const result = InputValidator.validatePacketSize(ui.sizeInput.value, currentPlatform());
  // A size button already put this value in; its mark stays.
  if (result.valid && result.value === testSettings.packetSize) {
    ui.sizeInput.value = String(result.value);
  } else if (result.valid) {
    testSettings.packetSize = result.value;
    ui.sizeInput.value = String(result.value);
    markOnly(ui.sizeButtons, null);
    saveSettings();
  } else {
    ui.sizeInput.value = String(testSettings.packetSize);
  }
  clearFieldMark('packet-size');
  updateSaveButtonState();
}

function onSizeButton(button) {
  testSettings.packetSize = Number(button.dataset.size);
  ui.sizeInput.value = String(testSettings.packetSize);
  clearFieldMark('packet-size');
  markOnly(ui.sizeButtons, button);
  updateSaveButtonState();
  saveSettings();
}

function showSliderFor(duration) {
  if (duration === Infinity) {
    ui.slider.max = String(SLIDER_UNLIMITED);
    ui.slider.value = String(SLIDER_UNLIMITED);
    setDurationLabels('Unlimited', 'Unlimited');
    return;
  }
  const top = currentPlatform() === 'self' && duration > 300 ? SLIDER_UNLIMITED : 300;
  ui.slider.max = String(top);
  ui.slider.value = String(Math.min(duration, top));
  setDurationLabels(formatDuration(duration), top === SLIDER_UNLIMITED ? '60m' : '5m');
}

function showSizeFor(size) {
  ui.sizeInput.value = String(size);
  markOnly(ui.sizeButtons, ui.sizeButtons.find((button) => Number(button.dataset.size) === size) ?? null);
}

function checkRadio(radios, value) {
  for (const radio of radios) radio.checked = radio.value === value;
}

export function restoreSettings() {
  const saved = loadSettings();
  if (!saved) {
    markPreset(testSettings.preset);
    return;
  }
  Object.assign(testSettings, sanitizeSettingsForPlatform(saved, currentPlatform()));
  markPreset(testSettings.preset);
  checkRadio(ui.directionRadios, testSettings.direction);
  showSliderFor(testSettings.duration);
  ui.intervalInput.value = String(testSettings.packetInterval);
  ui.autoCheckbox.checked = testSettings.autoInterval !== false;
  ui.metricsCheckbox.checked = Boolean(testSettings.showNetworkMetrics);
  visualEngine.setShowNetworkMetrics(ui.metricsCheckbox.checked);
  updatePacketCountDisplay();
  showSizeFor(testSettings.packetSize);
  if (testSettings.calculationMode) checkRadio(ui.calculationModeRadios, testSettings.calculationMode);
  updateCalculationModeVisibility();
}

function resetSettings() {
  if (!window.confirm('Reset all settings to defaults?')) return;
  try {
    window.localStorage.removeItem(SETTINGS_STORAGE_KEY);
  } catch {
    // Nothing stored is as good as removed.
  }
  for (const key of Object.keys(testSettings)) delete testSettings[key];
  Object.assign(testSettings, DEFAULT_SETTINGS);
  markPreset('default');
  checkRadio(ui.directionRadios, 'both');
  ui.slider.max = '300';
  ui.slider.value = '30';
  setDurationLabels('30s', '5m');
  ui.intervalInput.value = '15.625';
  ui.autoCheckbox.checked = true;
  updatePacketCountDisplay();
  ui.sizeInput.value = '100';
  markOnly(ui.sizeButtons, null);
  ui.metricsCheckbox.checked = false;
  visualEngine.setShowNetworkMetrics(false);
  checkRadio(ui.calculationModeRadios, null);
  clearFieldMark('packet-interval');
  clearFieldMark('packet-size');
  updateSaveButtonState();
  updateCalculationModeVisibility();
}

function lookUpElements() {
  const find = (selector) => root.querySelector(selector);
  const findAll = (selector) => [...root.querySelectorAll(selector)];
  const sliderLabels = findAll('.slider-labels span');
  return {
    startOverlay: find('#start-overlay'),
    themeButton: find('#theme-btn'),
    testButton: find('#btn-test'),
    settingsButton: find('#btn-settings'),
    settingsModal: find('#settings-modal'),
    settingsDialog: find('#settings-modal [role=dialog]'),
    closeSettings: find('#close-settings'),
    presetButtons: findAll('.preset-btn'),
    directionRadios: findAll('input[name="direction"]'),
    slider: find('#duration-slider'),
    durationValue: find('#duration-value'),
    sliderEndLabel: sliderLabels[sliderLabels.length - 1],
    calculationModeGroup: find('#calculation-mode-group'),
    calculationModeRadios: findAll('input[name="calculation-mode"]'),
    intervalInput: find('#packet-interval'),
    autoCheckbox: find('#auto-interval'),
    metricsCheckbox: find('#show-network-metrics'),
    countDisplay: find('#packet-count-display'),
    sizeInput: find('#packet-size'),
    sizeButtons: findAll('.size-preset-btn'),
    resetButton: find('#reset-settings'),
    startFromModal: find('#start-test-from-modal'),
    fieldMessages: new Map(),
  };
}

function subscribeStage() {
  const stage = visualEngine;
  testEngine.on('test:started', (data) => stage.onTestStarted(data));
  testEngine.on('metrics:update', (stats) => stage.onMetricsUpdate(stats));
  testEngine.on('packet:sent', (data) => stage.onPacketSent(data));
  testEngine.on('packet:received', (data) => stage.onPacketReceived(data));
  testEngine.on('loss-tracking:ready', () => stage.onLossTrackingReady());
  testEngine.on('test:completed', (data) => stage.onTestCompleted(data));
  testEngine.on('test:disconnected', (data) => stage.onDisconnected(data));
  testEngine.on('test:reconnected', (data) => stage.onReconnected(data));
  testEngine.on('test:error', ({ message }) =>
    ErrorHandler.showError(ErrorHandler.mapErrorMessage(message), message, () => window.location.reload()));
}

function wireControls() {
  wireThemeControls(ui.themeButton);
  ui.testButton.addEventListener('click', () => startTest());
  ui.settingsButton.addEventListener('click', showSettings);
  ui.closeSettings.addEventListener('click', hideSettings);
  ui.settingsModal.addEventListener('click', (event) => {
    if (event.target === ui.settingsModal) hideSettings();
  });
  ui.startFromModal.addEventListener('click', () => {
    hideSettings();
    startTest();
  });
  // Pressing a button that fills a field must not blur that field first: the
  // blur would clear an error mark and shift the layout under the pointer.
  for (const button of [...ui.presetButtons, ...ui.sizeButtons]) {
    button.addEventListener('mousedown', (event) => event.preventDefault());
  }
  for (const button of ui.presetButtons) button.addEventListener('click', () => applyPreset(button.dataset.preset));
  for (const radio of ui.directionRadios) {
    radio.addEventListener('change', () => {
      testSettings.direction = radio.value;
      saveSettings();
    });
  }
  for (const radio of ui.calculationModeRadios) {
    radio.addEventListener('change', () => {
      testSettings.calculationMode = radio.value;
      saveSettings();
    });
  }
  ui.slider.addEventListener('input', onSliderMoved);
  ui.intervalInput.addEventListener('input', onIntervalTyped);
  ui.intervalInput.addEventListener('change', onIntervalCommitted);
  ui.autoCheckbox.addEventListener('change', onAutoToggled);
  ui.metricsCheckbox.addEventListener('change', () => {
    testSettings.showNetworkMetrics = ui.metricsCheckbox.checked;
    visualEngine.setShowNetworkMetrics(testSettings.showNetworkMetrics);
    saveSettings();
  });
  ui.sizeInput.addEventListener('input', onSizeTyped);
  ui.sizeInput.addEventListener('change', onSizeCommitted);
  for (const button of ui.sizeButtons) button.addEventListener('click', () => onSizeButton(button));
  ui.resetButton.addEventListener('click', resetSettings);
  window.addEventListener('beforeunload', () => testEngine.cleanup());
}

function limitToWebPlatform() {
  ui.sizeInput.max = '1500';
  if (Number(ui.sizeInput.value) > 1500) {
    ui.sizeInput.value = '1500';
    testSettings.packetSize = 1500;
  }
  ui.sizeButtons.find((button) => button.dataset.size === '9000')?.classList.add('hidden');
}

function startPage() {
  linkToProductSite(document);
  subscribeStage();
  wireControls();
  initializeTheme();
  restoreSettings();
  ui.testButton.textContent = 'TEST PACKET LOSS';
  updatePacketCountDisplay();
  if (currentPlatform() === 'web') limitToWebPlatform();
}

startPage();
