// The engine's connection: the peer connection and the test channel, the
// offer and answer, and the reconnection of a realtime test without a time
// limit.
import { waitForIceGathering } from './ice_gathering.js';
import { EnginePart } from './part.js';

// Only used when the page's own address yields no host to ask for STUN.
const PUBLIC_STUN_URL = 'stun:stun.l.google.com:19302';
const STUN_PORT = 3478;
const RECONNECT_GATHERING_WAIT_MS = 5000;
const RECONNECT_BASE_DELAY_MS = 1000;
const RECONNECT_MAX_DELAY_MS = 30000;

export function getServerUrl(path) {
  const baseUrl = globalThis.SERVER_CONFIG?.baseUrl;
  if (!baseUrl) return path;
  return (baseUrl.endsWith('/') ? baseUrl.slice(0, -1) : baseUrl) + path;
}

export class EngineConnection extends EnginePart {
  constructor(engine) {
    super(engine);
    this.maxReconnectAttempts = 10;
    this.pcId = null;
  }

  toIdle() {
    this.pc = null;
    this.dataChannel = null;
    this.reconnectTimer = null;
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
  }

  getStunUrl() {
    const { STUN_CONFIG: stunConfig, SERVER_CONFIG: serverConfig, location } = globalThis;
    if (stunConfig && stunConfig.enabled === false) return null;
    if (stunConfig && stunConfig.url) return stunConfig.url;
    try {
      const host = new URL(serverConfig?.baseUrl || location.origin).hostname;
      if (!host) return PUBLIC_STUN_URL;
      return `stun:${host}:${STUN_PORT}`;
    } catch {
      return PUBLIC_STUN_URL;
    }
  }

  setupPeerConnection() {
    const stunUrl = this.getStunUrl();
    const pc = new RTCPeerConnection({
      iceServers: stunUrl ? [{ urls: stunUrl }] : [],
      iceTransportPolicy: 'all',
      iceCandidatePoolSize: 2,
    });
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const state = pc.connectionState;
      if (state === 'connected') {
        this.engine.onConnected();
      } else if ((state === 'failed' || state === 'closed') && this.engine.isActive()) {
        this.onConnectionLost(`Connection ${state}`);
      }
    };
    this.pc = pc;
  }

  setupDataChannel() {
    const channel = this.pc.createDataChannel('udp-test', { ordered: false, maxRetransmits: 0 });
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      if (channel === this.dataChannel && this.engine.isActive()) this.engine.onChannelOpen();
    };
    channel.onmessage = (event) => {
      if (channel !== this.dataChannel) return;
      // The event's time is when the browser made it, before the handler
      // runs: the closest to the wire the page can see.
      const now = performance.now();
      const stamp = event.timeStamp;
      this.engine.answers.onChannelMessage(event.data, Number.isFinite(stamp) && stamp > 0 && stamp <= now ? stamp : now);
    };
    channel.onclose = () => {
      if (channel === this.dataChannel && this.engine.isActive()) this.onConnectionLost('Data channel closed');
    };
    channel.onerror = (event) => {
      if (channel !== this.dataChannel || !this.engine.isActive()) return;
      const reason = event?.error?.message ?? event?.message ?? 'unknown error';
      this.onConnectionLost(`Data channel error: ${reason}`);
    };
    this.dataChannel = channel;
  }

  onConnectionLost(message) {
    if (this.engine.isRealtimeUnlimited()) this.handleDisconnectionForRealtimeMax();
    else this.engine.failTest(message);
  }

  // Offer, gathering wait, POST, answer. Throws on any failure.
  async negotiate(gatheringWaitMs, srflxIsEnough) {
    const pc = this.pc;
    const assertCurrent = () => {
      if (pc !== this.pc) throw new Error('connection closed');
    };
    const offer = await pc.createOffer();
    assertCurrent();
    await pc.setLocalDescription(offer);
    assertCurrent();
    await waitForIceGathering(pc, gatheringWaitMs, srflxIsEnough);
    assertCurrent();
    const local = pc.localDescription;
    const response = await fetch(getServerUrl('/webrtc/offer'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sdp: { type: local.type, sdp: local.sdp } }),
    });
    if (!response.ok) throw new Error(`Server rejected offer: ${response.status}`);
    const answer = await response.json();
    assertCurrent();
    this.pcId = answer.pc_id;
    await pc.setRemoteDescription(answer.sdp);
    assertCurrent();
  }

  handleDisconnectionForRealtimeMax() {
    if (this.wasDisconnected) return;
    this.wasDisconnected = true;
    this.reconnectAttempt = 0;
    const { engine } = this;
    engine.sending.stopSendTimer();
    engine.emit('test:disconnected', { sent: engine.stats.sent, lost: engine.stats.lost });
    this.attemptReconnection();
  }

  attemptReconnection() {
    if (!this.wasDisconnected || !this.engine.testRunning) return;
    this.reconnectAttempt += 1;
    if (this.reconnectAttempt > this.maxReconnectAttempts) {
      this.engine.failTest(`Connection lost. Failed to reconnect after ${this.maxReconnectAttempts} attempts.`);
      return;
    }
    const delay = Math.min(RECONNECT_BASE_DELAY_MS * 2 ** (this.reconnectAttempt - 1), RECONNECT_MAX_DELAY_MS);
    this.reconnectTimer = setTimeout(async () => {
      this.reconnectTimer = null;
      if (!this.wasDisconnected || !this.engine.testRunning) return;
      try {
        await this.resumeTestAfterReconnection();
      } catch {
        this.attemptReconnection();
      }
    }, delay);
  }

  async resumeTestAfterReconnection() {
    this.closeConnection();
    const { engine } = this;
    const stats = engine.stats;
    // Nothing more arrives on the old connection, so its figures are final.
    engine.figures.settleConnection();
    engine.answers.forgetConnection();
    // The answers received so far stay counted, as the probes sent do, so that
    // every probe of the test is either answered or lost.
    engine.figures.startConnection();

    this.setupPeerConnection();
    this.setupDataChannel();
    await this.negotiate(RECONNECT_GATHERING_WAIT_MS, false);
    if (!engine.isActive()) return;

    engine.sending.restartSendingWithInterval(engine.sending.baseInterval);
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    engine.figures.resumeLossTracking();
    engine.emit('test:reconnected', { sent: stats.sent, lost: stats.lost, c2sLost: stats.c2sLost, s2cLost: stats.s2cLost });
  }

  closeConnection() {
    const channel = this.dataChannel;
    const pc = this.pc;
    this.dataChannel = null;
    this.pc = null;
    if (channel) {
      channel.onopen = channel.onmessage = channel.onclose = channel.onerror = null;
      try {
        channel.close();
      } catch {
        // already closed
      }
    }
    if (pc) {
      pc.onconnectionstatechange = null;
      try {
        pc.close();
      } catch {
        // already closed
      }
    }
  }
}
