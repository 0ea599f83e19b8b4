// What every part of the engine starts from: the engine that holds it, through
// which it reaches the other parts.
export class EnginePart {
  constructor(engine) {
    this.engine = engine;
  }
}
