// The engine's answer bookkeeping: an answer's text read, its probe's record
// marked, the server's count and the order of the answers noted. Its methods
// run as the engine's own (see engine.js).
const MAX_OUT_OF_ORDER_GAP = 1000;

const textDecoder = new TextDecoder();

export class AnswerBook {
  // `receivedAt`: when the message came, on the page's performance clock.
  onChannelMessage(data, receivedAt = performance.now()) {
    if (this.isCleanedUp) return;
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
    if (this.isCleanedUp) return;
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
    const now = Date.now();
    this.lastAnswerAt = now;
    if (typeof answer.s_rx === 'number' && answer.s_rx > this.serverRxCount) {
      const rise = answer.s_rx - this.serverRxCount;
      this.serverRxCount = answer.s_rx;
      if (this.testRunning) this.emit('packet:sent', { count: rise, type: 'c2s' });
    }

    const seq = answer.seq;
    if (!Number.isInteger(seq)) return;
    const record = this.packets[seq];
    if (!record || record.received) return;
    record.received = true;
    this.stats.received += 1;
    if (this.isRealtime()) this.settledProbes.noteAnswer(seq, typeof answer.s_rx === 'number' ? answer.s_rx : this.serverRxCount);
    // The send timer's lateness is the page's own delay at this moment.
    this.updateRTT(receivedAt - record.sentAt, this.sendLateness);

    if (seq < this.lastReceivedSeq) {
      const gap = this.lastReceivedSeq - seq;
      if (!(this.isRealtime() && gap > MAX_OUT_OF_ORDER_GAP)) {
        this.stats.outOfOrder += 1;
        if (this.isRealtime()) this.outOfOrderHistory.push({ timestamp: now, seq });
      }
    } else {
      this.lastReceivedSeq = Math.max(this.lastReceivedSeq, seq);
    }
    if (!this.isCountedTest()) delete this.packets[seq];
    if (this.testRunning) this.emit('packet:received', { count: 1, type: 's2c' });
  }
}
