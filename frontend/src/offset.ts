// The backend's rule for a query's time offset, so that the editor can flag a bad one before
// the query runs. The backend reads the text as bytes: fewer than two means no offset;
// otherwise all but the last byte must be an optionally signed 64-bit decimal count, the last
// byte one of the units below, and count times unit must fit in 64 bits. The count is checked
// before the unit, and the messages are the backend's own.
export const ILLEGAL_OFFSET = 'Please enter a legal time offset like 1s/1m/1h/1d.';
export const UNSUPPORTED_UNIT = 'Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.';

const UNIT_MILLIS: Record<string, bigint> = { d: 86_400_000n, h: 3_600_000n, m: 60_000n, s: 1_000n };
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

const fits = (n: bigint) => n >= INT64_MIN && n <= INT64_MAX;

// Returns the backend's error message for `offset`, or undefined when it accepts it.
export function offsetError(offset: string): string | undefined {
  const bytes = new TextEncoder().encode(offset);
  if (bytes.length < 2) {
    return undefined;
  }
  // Decoding all but the last byte: a cut multi-byte character turns into U+FFFD, which the
  // digit test refuses as the backend does.
  const count = new TextDecoder().decode(bytes.subarray(0, bytes.length - 1));
  if (!/^[+-]?[0-9]+$/.test(count) || !fits(BigInt(count))) {
    return ILLEGAL_OFFSET;
  }
  const unit = UNIT_MILLIS[String.fromCharCode(bytes[bytes.length - 1])];
  if (unit === undefined) {
    return UNSUPPORTED_UNIT;
  }
  return fits(BigInt(count) * unit) ? undefined : ILLEGAL_OFFSET;
}
