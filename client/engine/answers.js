// The engine's answer bookkeeping: the record of each probe sent, an
// answer's text read, its probe's record marked, the server's count and the
// order of the answers noted.
import { EnginePart } from './part.js';

const MAX_OUT_OF_ORDER_GAP = 1000;
// An unlimited test forgets a probe left unanswered this long. A stalled link
// can hold probes back for seconds and deliver them after all, and their
// answers must still find their records.
const UNANSWERED_RECORD_LIFETIME_MS = 60000;

const textDecoder = new TextDecoder();

export class AnswerBook extends EnginePart {
  resetMeasurement() {
    this.lastAnswerAt = 0;
    this.forgetConnection();
  }

  // A new connection starts with no probe on its way and no count of the server's.
  forgetConnection() {
    this.packets = {};
    this.serverRxCount = 0;
    this.lastReceivedSeq = -1;
  }

  noteSent(seq, sent, sentAt) {
    this.packets[seq] = { sent, sentAt, received: false };
  }

  // `receivedAt`: when the message came, on the page's performance clock.
  onChannelMessage(data, receivedAt = performance.now()) {
    if (this.engine.isCleanedUp) return;
    if (data instanceof Blob) {
      data.text().then((text) => this.handleAnswerText(text, receivedAt), () => {});
      return;
    }
    if (data instanceof ArrayBuffer) {
      let text;
      try {
        text = textDecoder.decode(data);
      } catch {
        return;
      }
      this.handleAnswerText(text, receivedAt);
      return;
    }
    if (typeof data === 'string') this.handleAnswerText(data, receivedAt);
  }

  handleAnswerText(text, receivedAt) {
    if (this.engine.isCleanedUp) return;
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return;
    }
    if (answer === null || typeof answer !== 'object') return;
    this.processAnswer(answer, receivedAt);
  }

  processAnswer(answer, receivedAt) {
    const { engine } = this;
    const now = Date.now();
    this.lastAnswerAt = now;
    if (typeof answer.s_rx === 'number' && answer.s_rx > this.serverRxCount) {
      const rise = answer.s_rx - this.serverRxCount;
      this.serverRxCount = answer.s_rx;
      if (engine.testRunning) engine.emit('packet:sent', { count: rise, type: 'c2s' });
    }

    const seq = answer.seq;
    if (!Number.isInteger(seq)) return;
    const record = this.packets[seq];
    if (!record || record.received) return;
    record.received = true;
    engine.stats.received += 1;
    if (engine.isRealtime()) engine.figures.noteSettledAnswer(seq, typeof answer.s_rx === 'number' ? answer.s_rx : this.serverRxCount);
    // The send timer's lateness is the page's own delay at this moment.
    engine.figures.updateRTT(receivedAt - record.sentAt, engine.sending.sendLateness);

    if (seq < this.lastReceivedSeq) {
      const gap = this.lastReceivedSeq - seq;
      if (!(engine.isRealtime() && gap > MAX_OUT_OF_ORDER_GAP)) engine.figures.countOutOfOrder(now, seq);
    } else {
      this.lastReceivedSeq = Math.max(this.lastReceivedSeq, seq);
    }
    if (!engine.isCountedTest()) delete this.packets[seq];
    if (engine.testRunning) engine.emit('packet:received', { count: 1, type: 's2c' });
  }

  // Probes numbered fromSeq or later without an answer: `inFlight`, those
  // still within `timeout`, and `untoldLate`, those past it and sent after
  // the newest answered probe: while no later probe is answered the page
  // cannot tell whether they or their answers were lost (a blackout both ways
  // looks the same as one either way), and the server's next count will.
  // `untoldLateInWindow` counts those of the realtime window. An unlimited
  // test keeps no record per probe forever: answered ones go at once, the
  // others here once even a stalled link would have delivered them.
  unansweredProbes(fromSeq, now, timeout) {
    const forgetBefore = this.engine.isCountedTest() ? -Infinity : now - UNANSWERED_RECORD_LIFETIME_MS;
    const windowStart = now - this.engine.realtimeWindowMs;
    let inFlight = 0;
    let untoldLate = 0;
    let untoldLateInWindow = 0;
    for (const key of Object.keys(this.packets)) {
      const record = this.packets[key];
      if (record.sent < forgetBefore) {
        delete this.packets[key];
        continue;
      }
      if (Number(key) < fromSeq || record.received) continue;
      if (now - record.sent < timeout) {
        inFlight += 1;
      } else if (Number(key) > this.lastReceivedSeq) {
        untoldLate += 1;
        if (record.sent >= windowStart) untoldLateInWindow += 1;
      }
    }
    return { inFlight, untoldLate, untoldLateInWindow };
  }
}
