'use strict';
// New York wall time <-> epoch seconds, on the runtime's time-zone database (Intl).

const ZONE = 'America/New_York';

const partsFormat = new Intl.DateTimeFormat('en-US', {
  timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit',
  hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', weekday: 'short',
});

const WEEKDAYS = { Mon: 0, Tue: 1, Wed: 2, Thu: 3, Fri: 4, Sat: 5, Sun: 6 };

// New York civil fields of an epoch second: date text, hour, minute, second, weekday (Monday 0).
// Offsets change only on whole hours, so the fields of each hour are computed once.
const hourCache = new Map();
function nyParts(epoch) {
  const hourStart = Math.floor(epoch / 3600) * 3600;
  let base = hourCache.get(hourStart);
  if (base === undefined) {
    base = rawParts(hourStart);
    if (hourCache.size > 200000) hourCache.clear();
    hourCache.set(hourStart, base);
  }
  const into = epoch - hourStart;
  return { ...base, minute: Math.floor(into / 60), second: Math.floor(into % 60) };
}

function rawParts(epoch) {
  const out = {};
  for (const p of partsFormat.formatToParts(new Date(epoch * 1000))) out[p.type] = p.value;
  return {
    date: `${out.year}-${out.month}-${out.day}`,
    year: Number(out.year), month: Number(out.month), day: Number(out.day),
    hour: Number(out.hour), minute: Number(out.minute), second: Number(out.second),
    weekday: WEEKDAYS[out.weekday],
  };
}

function parseDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) throw new Error(`Invalid date ${JSON.stringify(text)}; expected YYYY-MM-DD`);
  return { year: Number(m[1]), month: Number(m[2]), day: Number(m[3]) };
}

// Epoch seconds of a New York wall time on a New York date.
function nyEpoch(dateText, hour, minute = 0) {
  const d = parseDate(dateText);
  const wall = Date.UTC(d.year, d.month - 1, d.day, hour, minute) / 1000;
  let guess = wall + 5 * 3600;
  for (let i = 0; i < 3; i++) {
    const p = nyParts(guess);
    const seen = Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second) / 1000;
    if (seen === wall) break;
    guess += wall - seen;
  }
  return guess;
}

// ISO 8601 text of a New York wall time on a New York date, with the offset in force then
// ("2026-12-15T15:30:00-05:00").
function nyIso(dateText, hour, minute = 0) {
  const d = parseDate(dateText);
  const offset = Math.round((Date.UTC(d.year, d.month - 1, d.day, hour, minute) / 1000 - nyEpoch(dateText, hour, minute)) / 60);
  const two = (n) => String(n).padStart(2, '0');
  const sign = offset < 0 ? '-' : '+';
  return `${dateText}T${two(hour)}:${two(minute)}:00${sign}${two(Math.floor(Math.abs(offset) / 60))}:${two(Math.abs(offset) % 60)}`;
}

// Civil date arithmetic on date texts.
function addDays(dateText, n) {
  const d = parseDate(dateText);
  const t = new Date(Date.UTC(d.year, d.month - 1, d.day + n));
  return t.toISOString().slice(0, 10);
}

function weekday(dateText) {
  const d = parseDate(dateText);
  return (new Date(Date.UTC(d.year, d.month - 1, d.day)).getUTCDay() + 6) % 7;
}

// Regular close hour of a session date: 13 on July 3, December 24 (weekdays) and the Friday after
// the fourth Thursday of November, 16 otherwise.
function regularCloseHour(dateText) {
  const d = parseDate(dateText);
  const wd = weekday(dateText);
  if (wd <= 4 && ((d.month === 7 && d.day === 3) || (d.month === 12 && d.day === 24))) return 13;
  if (d.month === 11 && wd === 4) {
    const prev = parseDate(addDays(dateText, -1));
    if (prev.day >= 22 && prev.day <= 28) return 13;
  }
  return 16;
}

module.exports = { ZONE, nyParts, nyEpoch, nyIso, addDays, weekday, parseDate, regularCloseHour };
