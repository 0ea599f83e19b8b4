// The probes of a realtime test whose fate is known, in the order of their
// sequence numbers: every probe up to `boundary` was answered or is past its
// answer timeout with a later probe answered, so its fate is told. The
// boundary stops at an answered probe, whose answer carries the server's count
// of the probes up to it; between two boundaries the probes, the answers and
// the server's counts give the losses of each direction exactly, whatever the
// interval and the answer timeout did meanwhile.
export class SettledProbes {
  constructor(fromSeq, serverCount) {
    this.boundary = fromSeq - 1;
    this.received = 0;
    this.serverCount = serverCount;
    // The server's count in each answer to a probe beyond the boundary.
    this.serverCounts = new Map();
  }

  noteAnswer(seq, serverCount) {
    if (seq > this.boundary) this.serverCounts.set(seq, serverCount);
  }

  // Moves the boundary as far as the probes' fates are known: over answered
  // probes and those that isPast(seq) says are past their answer timeout, up
  // to the last answered one before the first probe still in flight.
  advance(sentCount, isPast) {
    let lastAnswered = null;
    let answeredUpToIt = 0;
    let answered = 0;
    for (let seq = this.boundary + 1; seq < sentCount; seq += 1) {
      if (this.serverCounts.has(seq)) {
        answered += 1;
        lastAnswered = seq;
        answeredUpToIt = answered;
      } else if (!isPast(seq)) {
        break;
      }
    }
    if (lastAnswered === null) return;
    this.serverCount = Math.max(this.serverCount, this.serverCounts.get(lastAnswered));
    for (let seq = this.boundary + 1; seq <= lastAnswered; seq += 1) this.serverCounts.delete(seq);
    this.received += answeredUpToIt;
    this.boundary = lastAnswered;
  }
}
