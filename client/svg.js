// SVG elements for the stage, made with their attributes in one call.
const SVG_NS = 'http://www.w3.org/2000/svg';

export function svgElement(tag, attributes, parent) {
  const element = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  if (parent) parent.appendChild(element);
  return element;
}
