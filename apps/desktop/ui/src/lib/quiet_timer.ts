// A deadline that every sign of life pushes back: it fires once `ms` have
// passed with no poke. A download sends thousands of progress messages, so a
// poke only notes the time; the one timer, when it comes due early, sleeps
// again for what is left instead of being cancelled and set again each time.
export class QuietTimer {
  private last = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly ms: number,
    private readonly onQuiet: () => void,
  ) {}

  // Starts (or restarts) the wait from now.
  poke(): void {
    this.last = performance.now();
    if (this.timer === null) this.wait(this.ms);
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private wait(ms: number): void {
    this.timer = setTimeout(() => {
      const left = this.ms - (performance.now() - this.last);
      if (left > 0) return this.wait(left);
      this.timer = null;
      this.onQuiet();
    }, ms);
  }
}
