#!/usr/bin/env node
'use strict';
// Writes a generated scenario file:  node src/generate.js OUT.json [option=value ...]
// Options are the generator's (seed=7 symbol=NYSE:BOLT as_of=08:15 overnight=true ...); values
// are read as JSON when they parse as JSON, else as text.

const fs = require('node:fs');
const { generateScenario, scenarioText } = require('./generator');

const [out, ...pairs] = process.argv.slice(2);
if (!out) {
  process.stderr.write('usage: node src/generate.js OUT.json [option=value ...]\n');
  process.exit(2);
}
const options = {};
for (const pair of pairs) {
  const eq = pair.indexOf('=');
  if (eq <= 0) {
    process.stderr.write(`Expected option=value, got ${pair}\n`);
    process.exit(2);
  }
  const text = pair.slice(eq + 1);
  let value;
  try { value = JSON.parse(text); } catch { value = text; }
  options[pair.slice(0, eq)] = value;
}
try {
  fs.writeFileSync(out, scenarioText(generateScenario(options)));
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
}
