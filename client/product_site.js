// The product web site, an address the build sets (esbuild defines it). The
// page links to it, from its head, the stage's watermark and the error
// dialog's "Learn More", only when the build gives one.
import { svgElement } from './svg.js';

/* global TESSALY_PRODUCT_SITE_URL */
export const PRODUCT_SITE_URL = typeof TESSALY_PRODUCT_SITE_URL === 'string' ? TESSALY_PRODUCT_SITE_URL : '';

// The watermark stays where it is drawn; only with a site does it link there.
export function linkToProductSite(document) {
  if (!PRODUCT_SITE_URL) return;
  const canonical = document.createElement('link');
  canonical.rel = 'canonical';
  canonical.href = `${PRODUCT_SITE_URL}/`;
  document.head.append(canonical);

  const watermark = document.getElementById('watermark-text');
  const link = svgElement('a', {
    id: 'watermark-link', href: `${PRODUCT_SITE_URL}/`, target: '_blank', rel: 'noopener',
    style: 'cursor: pointer; text-decoration: none',
  });
  watermark.replaceWith(link);
  link.append(watermark);
  // An image is one thing to a screen reader and holds no link; a group of
  // drawings may.
  document.getElementById('main-svg').setAttribute('role', 'group');
}
