// The element the test client lives in; its own elements are looked up below it.
export const pageRoot = () => document.getElementById('tessaly-root');
