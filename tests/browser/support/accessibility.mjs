// axe-core's findings on a page: the serious and critical ones, each as its
// rule and the elements it found, and whether the page has the landmarks and
// headings that a reader moves by.
import { createRequire } from 'node:module';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const SEVERE = new Set(['serious', 'critical']);

export async function accessibilityFindings(page) {
  // What fades in is judged once it has.
  await page.waitForFunction(() => document.getAnimations()
    .every((a) => a.effect.getTiming().iterations === Infinity || a.playState === 'finished'));
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const { violations } = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return {
    severe: violations.filter((v) => SEVERE.has(v.impact))
      .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((node) => node.target.join(' ')).join(', ')}`),
    rules: new Set(violations.map((v) => v.id)),
  };
}
