// The wait for the local ICE candidates before the offer goes out.

// Ends when gathering completes, when a server-reflexive candidate shows up
// (if that is enough), or after the wait; whichever comes first.
export function waitForIceGathering(pc, waitMs, srflxIsEnough) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', onStateChange);
      pc.removeEventListener('icecandidate', onCandidate);
      resolve();
    };
    const onStateChange = () => {
      if (pc.iceGatheringState === 'complete') finish();
    };
    const onCandidate = (event) => {
      if (srflxIsEnough && event.candidate && String(event.candidate.candidate).includes('srflx')) finish();
    };
    const timer = setTimeout(finish, waitMs);
    pc.addEventListener('icegatheringstatechange', onStateChange);
    pc.addEventListener('icecandidate', onCandidate);
  });
}
