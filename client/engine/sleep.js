// A pause in an async run; no DOM, so the engine and the pages share it.
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
