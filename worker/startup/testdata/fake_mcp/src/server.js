// Scripted MCP server for wire-level tests of the worker's client. It answers the n-th line it
// receives with the n-th step of a plan, byte for byte, so a test decides exactly what the client
// reads (line ends, stale ids, malformed replies, silence). Every received line is appended to a
// log file, and the process id is written to a file at start.
//
// QV_FAKE_PLAN: a JSON file {"steps": [{"raw": "...", "exit": 0, "deaf": false}, ...],
//               "on_start": {"raw", "exit"}, "ignore_term": false, "stay": false}; a missing or
//               null step answers nothing; "deaf" stops reading the input; {"reply": value}
//               answers with value as the `result` of a reply carrying the received line's id;
//               "delay_ms" performs the step that much later (a server slow to start or answer).
//               "restarts": [plan, ...] gives the plan of the server's later starts: the n-th
//               start after the first (counted in the file QV_FAKE_PLAN + ".starts") follows
//               restarts[n - 1] when there is one.
// QV_FAKE_LOG:  the file that receives every line read.
// QV_FAKE_PID:  the file that receives the process id.
'use strict';
const fs = require('fs');

let plan = JSON.parse(fs.readFileSync(process.env.QV_FAKE_PLAN, 'utf8'));
const startsFile = process.env.QV_FAKE_PLAN + '.starts';
let starts = 0;
try {
  starts = Number(fs.readFileSync(startsFile, 'utf8')) || 0;
} catch (e) {
  // the first start
}
fs.writeFileSync(startsFile, String(starts + 1));
if (starts > 0 && plan.restarts && plan.restarts[starts - 1]) plan = plan.restarts[starts - 1];
if (process.env.QV_FAKE_PID) fs.writeFileSync(process.env.QV_FAKE_PID, String(process.pid));
if (plan.ignore_term) {
  process.on('SIGTERM', () => {});
  setInterval(() => {}, 1000);
}

function perform(step, line) {
  if (!step) return;
  if (step.delay_ms) {
    setTimeout(() => perform({...step, delay_ms: 0}, line), step.delay_ms);
    return;
  }
  if (step.deaf) process.stdin.pause();  // stop reading: the client's writes fill the pipe
  if (step.raw !== undefined) fs.writeSync(1, step.raw);
  if (step.reply !== undefined) {
    const id = JSON.parse(line.toString('utf8')).id;
    fs.writeSync(1, JSON.stringify({jsonrpc: '2.0', id, result: step.reply}) + '\n');
  }
  if (step.exit !== undefined) process.exit(step.exit);
}

perform(plan.on_start);
let received = 0;
let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let end;
  while ((end = pending.indexOf(10)) >= 0) {
    const line = pending.subarray(0, end);
    pending = pending.subarray(end + 1);
    if (process.env.QV_FAKE_LOG) fs.appendFileSync(process.env.QV_FAKE_LOG, Buffer.concat([line, Buffer.from('\n')]));
    perform((plan.steps || [])[received++], line);
  }
});
process.stdin.on('end', () => {
  if (!plan.ignore_term && !plan.stay) process.exit(0);
});
if (plan.stay) setInterval(() => {}, 1000);
