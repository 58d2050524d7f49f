// Bounded waits shared by the client tests: every wait ends, with a message naming what did not
// come.

// `promise`, or a rejection naming `what` after `ms`.
export function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Text collected from a stream, with bounded waits for what it should come to hold.
export class Collected {
  constructor(stream) {
    this.text = '';
    this.waiters = [];
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      this.text += chunk;
      this.waiters = this.waiters.filter((w) => !w());
    });
  }
  until(predicate, ms, what) {
    if (predicate(this.text)) return Promise.resolve(this.text);
    return within(
      new Promise((resolve) => {
        this.waiters.push(() => {
          if (!predicate(this.text)) return false;
          resolve(this.text);
          return true;
        });
      }),
      ms,
      `${what}; the last of it:\n${this.text.slice(-2000)}`,
    );
  }
}
