// Contrast of every visible text of a page against what is painted behind
// it. The text colour comes from the computed style (with its alpha and every
// opacity above it); the background from a screenshot taken with all text
// made transparent, so boxes, gradients and SVG shapes beneath count as the
// eye sees them.

// Still, and every element a hit target, so that the topmost one can be found.
const STILL = `*, *::before, *::after {
  animation-duration: 0s !important; animation-delay: 0s !important;
  transition-duration: 0s !important; transition-delay: 0s !important; pointer-events: auto !important; }`;
const NO_TEXT = `*, *::before, *::after {
  color: transparent !important; -webkit-text-fill-color: transparent !important;
  text-shadow: none !important; text-decoration-color: transparent !important; caret-color: transparent !important; }
text, tspan { fill: transparent !important; stroke: transparent !important; }`;

// In the page: each element that shows text, with its colour and where it sits.
function collectTexts() {
  const parse = (value) => {
    const m = value.match(/rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)/);
    return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : null;
  };
  const opacityAbove = (el) => {
    let alpha = 1;
    for (let node = el; node instanceof Element; node = node.parentElement) alpha *= +getComputedStyle(node).opacity;
    return alpha;
  };
  const inactive = (el) => el.closest(':disabled, .disabled, [aria-disabled="true"]') !== null;
  const topmost = (el, rect) => {
    const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
    return hit !== null && (hit === el || hit.contains(el) || el.contains(hit));
  };

  // What of a rect the viewport and every scrolling or clipping box above show.
  const clip = (el, r) => {
    let box = { left: Math.max(0, r.left), top: Math.max(0, r.top), right: Math.min(innerWidth, r.right), bottom: Math.min(innerHeight, r.bottom) };
    for (let node = el.parentElement; node; node = node.parentElement) {
      if (getComputedStyle(node).overflow === 'visible') continue;
      const c = node.getBoundingClientRect();
      const top = c.top + node.clientTop;
      const left = c.left + node.clientLeft;
      box = { left: Math.max(box.left, left), top: Math.max(box.top, top),
        right: Math.min(box.right, left + node.clientWidth), bottom: Math.min(box.bottom, top + node.clientHeight) };
    }
    return box;
  };

  const shown = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.data.trim() || !el || el.closest('script, style, title, option')) continue;
    const svg = el instanceof SVGElement;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = svg ? [el.getBoundingClientRect()] : [...range.getClientRects()];
    const entry = shown.get(el) ?? { el, text: '', rects: [] };
    entry.text += node.data.trim();
    entry.rects.push(...rects);
    shown.set(el, entry);
  }
  for (const el of document.querySelectorAll('input:not([type=checkbox]):not([type=radio]):not([type=range]), select')) {
    if (el.value) shown.set(el, { el, text: el.value, rects: [el.getBoundingClientRect()] });
  }

  const items = [];
  for (const { el, text, rects } of shown.values()) {
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) || inactive(el)) continue;
    const visible = rects.map((r) => clip(el, r)).filter((r) => r.right - r.left >= 1 && r.bottom - r.top >= 1);
    if (visible.length === 0 || !topmost(el, rects[0])) continue;
    const style = getComputedStyle(el);
    const svg = el instanceof SVGElement;
    const colour = parse(svg ? style.fill : style.color);
    if (!colour) continue;
    colour[3] *= opacityAbove(el) * (svg ? +style.fillOpacity : 1);
    const label = `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.classList.length ? `.${[...el.classList].join('.')}` : ''}`;
    items.push({ label, text: text.slice(0, 60), colour, rects: visible });
  }
  return items;
}

// In the page: the ratio of each item against the screenshot's pixels beneath
// it; the 5th percentile, so that a gradient counts by its worst part while a
// stray edge pixel does not.
async function measure({ png, items }) {
  const image = new Image();
  image.src = `data:image/png;base64,${png}`;
  await image.decode();
  const canvas = new OffscreenCanvas(image.width, image.height);
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  const { data, width } = context.getImageData(0, 0, image.width, image.height);
  const linear = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  const luminance = (r, g, b) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  return items.map(({ label, text, colour, rects }) => {
    const [fr, fg, fb, fa] = colour;
    const ratios = [];
    for (const r of rects) {
      for (let y = Math.floor(r.top); y < Math.ceil(r.bottom); y++) {
        for (let x = Math.floor(r.left); x < Math.ceil(r.right); x++) {
          const i = (y * width + x) * 4;
          const [br, bg, bb] = [data[i], data[i + 1], data[i + 2]];
          const lt = luminance(fa * fr + (1 - fa) * br, fa * fg + (1 - fa) * bg, fa * fb + (1 - fa) * bb);
          const lb = luminance(br, bg, bb);
          ratios.push((Math.max(lt, lb) + 0.05) / (Math.min(lt, lb) + 0.05));
        }
      }
    }
    ratios.sort((a, b) => a - b);
    return { label, text, ratio: Math.round(ratios[Math.floor(ratios.length * 0.05)] * 100) / 100 };
  });
}

// Every text shown on the page now, each with its ratio; the page is left as it was.
export async function textContrasts(page) {
  const still = await page.addStyleTag({ content: STILL });
  // Fades and slides end where they would; endless ones stay as they are.
  await page.evaluate(() => document.getAnimations().forEach((animation) => {
    try {
      animation.finish();
    } catch {
      // an endless animation cannot finish
    }
  }));
  const items = await page.evaluate(collectTexts);
  const hidden = await page.addStyleTag({ content: NO_TEXT });
  const png = (await page.screenshot({ animations: 'disabled' })).toString('base64');
  await hidden.evaluate((tag) => tag.remove());
  await still.evaluate((tag) => tag.remove());
  return page.evaluate(measure, { png, items });
}
