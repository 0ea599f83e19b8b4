// The packets that cross the stage's lanes and the particles they burst into.
import { CONFIG } from './stage_layout.js';
import { svgElement } from './svg.js';

const PACKET_MAX_AGE_MS = 20000;
const LOST_PACKET_MAX_AGE_MS = 1000;
const LOST_PACKET_LINGER_MS = 500;
const ARRIVED_PACKET_LINGER_MS = 300;
const MAX_PARTICLES_BEFORE_BURST = 50;

export class Particle {
  constructor(x, y, color, layer) {
    this.x = x;
    this.y = y;
    this.vx = Math.random() * 4 - 2;
    this.vy = Math.random() * 4 - 2;
    this.life = 1;
    this.decay = 0.05 + Math.random() * 0.05;
    this.color = color;
    this.el = svgElement('circle', { cx: x.toFixed(1), cy: y.toFixed(1), r: (2 + Math.random() * 2).toFixed(2), fill: color }, layer);
  }

  updatePosition() {
    this.el.setAttribute('cx', this.x.toFixed(1));
    this.el.setAttribute('cy', this.y.toFixed(1));
    this.el.setAttribute('opacity', Math.max(0, this.life).toFixed(2));
  }

  update() {
    this.x += this.vx;
    this.y += this.vy;
    this.life -= this.decay;
    if (this.life <= 0) {
      this.el.remove();
      return false;
    }
    this.updatePosition();
    return true;
  }
}

export class Packet {
  constructor(type, visualEngine) {
    this.type = type;
    this.visualEngine = visualEngine;
    this.progress = 0;
    this.lost = false;
    this.dead = false;
    this.success = false;
    this.willLose = false;
    this.lossPoint = null;
    this.creationTime = Date.now();
    this.lossTimestamp = null;
    this.color = type === 'c2s' ? 'var(--client-color)' : 'var(--server-color)';
    const index = type === 'c2s' ? visualEngine.c2sCount++ : visualEngine.s2cCount++;
    this.label = String(index % 2);
    this.updateCoordinates();

    const layer = type === 'c2s' ? visualEngine.elements.packetsC2S : visualEngine.elements.packetsS2C;
    this.el = svgElement('g', { class: 'packet' }, layer);
    svgElement('rect', { class: 'packet-box', x: -12, y: -12, width: 24, height: 24, rx: 4, fill: this.color }, this.el);
    this.labelEl = svgElement('text', { class: 'packet-text packet-label', x: 0, y: 0, 'text-anchor': 'middle', 'dominant-baseline': 'central', 'font-size': 12 }, this.el);
    this.labelEl.textContent = this.label;
    this.updatePosition();
  }

  updateCoordinates() {
    const layout = this.visualEngine.currentLayout;
    this.start = this.type === 'c2s' ? layout.packetStartC2S : layout.packetStartS2C;
    this.end = this.type === 'c2s' ? layout.packetEndC2S : layout.packetEndS2C;
  }

  updatePosition() {
    let x = this.start.x + (this.end.x - this.start.x) * this.progress;
    let y = this.start.y + (this.end.y - this.start.y) * this.progress;
    if (Number.isNaN(x)) x = this.start.x;
    if (Number.isNaN(y)) y = this.start.y;
    this.x = x;
    this.y = y;
    this.el.setAttribute('transform', `translate(${x.toFixed(1)}, ${y.toFixed(1)})`);
  }

  forceLoss() {
    this.willLose = true;
    this.lossPoint = this.progress + 0.02;
  }

  spawnParticles(x, y, color, count = 8) {
    const engine = this.visualEngine;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    if (engine.particles.length > MAX_PARTICLES_BEFORE_BURST) return;
    for (let i = 0; i < count; i += 1) engine.particles.push(new Particle(x, y, color, engine.elements.particlesGroup));
  }

  update() {
    const now = Date.now();
    if (this.dead || now - this.creationTime > PACKET_MAX_AGE_MS) {
      this.el.remove();
      return false;
    }
    this.updateCoordinates();
    if (this.lost) {
      if (now - this.lossTimestamp >= LOST_PACKET_MAX_AGE_MS) this.dead = true;
      return true;
    }
    const laneLength = Math.hypot(this.end.x - this.start.x, this.end.y - this.start.y);
    this.progress = Math.min(1, this.progress + CONFIG.packetSpeed / laneLength);
    this.updatePosition();

    if (this.willLose && this.progress >= this.lossPoint) {
      this.lost = true;
      this.lossTimestamp = now;
      this.el.classList.add('packet-lost');
      const cross = svgElement('text', { class: 'packet-text', x: 0, y: 6, 'text-anchor': 'middle', 'font-size': 28, 'font-weight': 'bold' }, this.el);
      cross.textContent = '×';
      this.spawnParticles(this.x, this.y, '#ef4444');
      setTimeout(() => { this.dead = true; }, LOST_PACKET_LINGER_MS);
    } else if (this.progress >= 1 && !this.success) {
      this.success = true;
      this.spawnParticles(this.end.x, this.end.y, '#10b981');
      this.el.classList.add('packet-success');
      this.labelEl.textContent = '✓';
      setTimeout(() => { this.dead = true; }, ARRIVED_PACKET_LINGER_MS);
    }
    return true;
  }
}
