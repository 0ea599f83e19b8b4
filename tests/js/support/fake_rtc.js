// Stand-ins for the browser's WebRTC objects and fetch, recording what the
// engine does with them.
export class FakeDataChannel {
  constructor(label, options) {
    this.label = label;
    this.options = options;
    this.readyState = 'connecting';
    this.bufferedAmount = 0;
    this.sent = [];
    this.failSends = false;
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
  }

  send(text) {
    if (this.failSends) throw new Error('send failed');
    this.sent.push(JSON.parse(text));
  }

  close() {
    this.readyState = 'closed';
  }

  open() {
    this.readyState = 'open';
    this.onopen?.();
  }

  // `timeStamp`: when the browser made the message event, on the page's
  // performance clock; none, as in some browsers, when undefined.
  deliver(data, timeStamp) {
    this.onmessage?.({ data, timeStamp });
  }

  // The server's answer to probe `seq` after it counted `sRx` probes.
  answer(seq, sRx, timeStamp) {
    const probe = this.sent.find((p) => p.seq === seq);
    this.deliver(JSON.stringify({ seq, timestamp: probe?.timestamp ?? 0, s_rx: sRx }), timeStamp);
  }

  remoteClose() {
    this.readyState = 'closed';
    this.onclose?.();
  }
}

export class FakePeerConnection {
  static instances = [];

  constructor(config) {
    this.config = config;
    this.iceGatheringState = 'complete';
    this.connectionState = 'new';
    this.localDescription = null;
    this.remoteDescription = null;
    this.channels = [];
    this.closed = false;
    this.listeners = {};
    this.onconnectionstatechange = null;
    FakePeerConnection.instances.push(this);
  }

  createDataChannel(label, options) {
    const channel = new FakeDataChannel(label, options);
    this.channels.push(channel);
    return channel;
  }

  async createOffer() {
    return { type: 'offer', sdp: `v=0 offer ${FakePeerConnection.instances.indexOf(this)}` };
  }

  async setLocalDescription(description) {
    this.localDescription = description;
  }

  async setRemoteDescription(description) {
    this.remoteDescription = description;
  }

  addEventListener(name, fn) {
    (this.listeners[name] ??= new Set()).add(fn);
  }

  removeEventListener(name, fn) {
    this.listeners[name]?.delete(fn);
  }

  dispatch(name, event = {}) {
    for (const fn of this.listeners[name] ?? []) fn(event);
  }

  setConnectionState(state) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }

  close() {
    this.closed = true;
  }

  get channel() {
    return this.channels[0];
  }
}

// A fetch that answers offers with the given status (or a function of the
// call number returning a status, or an Error to reject with).
export function fakeOfferEndpoint(reply = () => 200) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init, body: JSON.parse(init.body) });
    const outcome = reply(calls.length);
    if (outcome instanceof Error) throw outcome;
    return {
      ok: outcome >= 200 && outcome < 300,
      status: outcome,
      json: async () => ({ sdp: { type: 'answer', sdp: 'v=0 answer' }, pc_id: `pc-${calls.length}` }),
    };
  };
  return { fetch, calls };
}
