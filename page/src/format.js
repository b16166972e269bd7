// Number formatting in the user's locale.

const formats = new Map();

// The number with exactly `digits` fraction digits in the user's locale.
export function locale_number(value, digits = 1) {
  let format = formats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat(undefined, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    });
    formats.set(digits, format);
  }
  return format.format(value);
}
