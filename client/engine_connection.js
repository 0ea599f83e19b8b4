// The engine's connection: the peer connection and the test channel, the
// offer and answer, and the reconnection of a realtime test without a time
// limit. Its methods run as the engine's own (see engine.js).
import { waitForIceGathering } from './ice_gathering.js';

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

export class EngineConnection {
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
        clearTimeout(this.connectionTimeoutId);
        this.connectionTimeoutId = null;
      } else if ((state === 'failed' || state === 'closed') && this.isActive()) {
        this.onConnectionLost(`Connection ${state}`);
      }
    };
    this.pc = pc;
  }

  setupDataChannel() {
    const channel = this.pc.createDataChannel('udp-test', { ordered: false, maxRetransmits: 0 });
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      if (channel === this.dataChannel && this.isActive()) this.onChannelOpen();
    };
    channel.onmessage = (event) => {
      if (channel !== this.dataChannel) return;
      // The event's time is when the browser made it, before the handler
      // runs: the closest to the wire the page can see.
      const now = performance.now();
      const stamp = event.timeStamp;
      this.onChannelMessage(event.data, Number.isFinite(stamp) && stamp > 0 && stamp <= now ? stamp : now);
    };
    channel.onclose = () => {
      if (channel === this.dataChannel && this.isActive()) this.onConnectionLost('Data channel closed');
    };
    channel.onerror = (event) => {
      if (channel !== this.dataChannel || !this.isActive()) return;
      const reason = event?.error?.message ?? event?.message ?? 'unknown error';
      this.onConnectionLost(`Data channel error: ${reason}`);
    };
    this.dataChannel = channel;
  }

  onConnectionLost(message) {
    if (this.isRealtimeUnlimited()) this.handleDisconnectionForRealtimeMax();
    else this.failTest(message);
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
    this.stopSendTimer();
    this.emit('test:disconnected', { sent: this.stats.sent, lost: this.stats.lost });
    this.attemptReconnection();
  }

  attemptReconnection() {
    if (!this.wasDisconnected || !this.testRunning) return;
    this.reconnectAttempt += 1;
    if (this.reconnectAttempt > this.maxReconnectAttempts) {
      this.failTest(`Connection lost. Failed to reconnect after ${this.maxReconnectAttempts} attempts.`);
      return;
    }
    const delay = Math.min(RECONNECT_BASE_DELAY_MS * 2 ** (this.reconnectAttempt - 1), RECONNECT_MAX_DELAY_MS);
    this.reconnectTimer = setTimeout(async () => {
      this.reconnectTimer = null;
      if (!this.wasDisconnected || !this.testRunning) return;
      try {
        await this.resumeTestAfterReconnection();
      } catch {
        this.attemptReconnection();
      }
    }, delay);
  }

  async resumeTestAfterReconnection() {
    this.closeConnection();
    const stats = this.stats;
    // Nothing more arrives on the old connection, so its figures are final.
    this.settleConnection();
    this.packets = {};
    this.serverRxCount = 0;
    // The answers received so far stay counted, as the probes sent do, so that
    // every probe of the test is either answered or lost.
    Object.assign(stats, { c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 });
    Object.assign(stats, { outOfOrder: 0, outOfOrderPercent: 0, sentPPS: 0, receivedPPS: 0 });
    this.lastReceivedSeq = -1;
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = stats.sent;
    this.lastReceivedCount = stats.received;
    this.ppsHistory = { sent: [], received: [] };
    this.countLossFromHere(stats.c2sLost, stats.s2cLost);
    this.connectionStart = {
      sent: stats.sent, received: stats.received, priorC2SLost: stats.c2sLost, priorS2CLost: stats.s2cLost,
    };

    this.setupPeerConnection();
    this.setupDataChannel();
    await this.negotiate(RECONNECT_GATHERING_WAIT_MS, false);
    if (!this.isActive()) return;

    this.restartSendingWithInterval(this.baseInterval);
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    if (this.rttSampleCount >= this.BOOTSTRAP_PACKETS) {
      this.lossTrackingReady = true;
      this.emit('loss-tracking:ready');
    }
    this.emit('test:reconnected', { sent: stats.sent, lost: stats.lost, c2sLost: stats.c2sLost, s2cLost: stats.s2cLost });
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
