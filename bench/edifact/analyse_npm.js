// Baseline of bench_edifact: reads the file and parses it with the npm
// "edifact" Parser (event callbacks set on the instance, its fastest way),
// counting segments; prints "<segments> <seconds>" for reading and parsing.
'use strict';
const fs = require('fs');
const path = require('path');
const Parser = require(path.join(process.env.EDIFACT_NPM, 'edifact', 'parser.js'));
const t0 = process.hrtime.bigint();
const texte = fs.readFileSync(process.argv[2], 'latin1');
const parser = new Parser();
parser.encoding('UNOC');
let segments = 0;
parser.onopensegment = function () { segments++; };
parser.onelement = function () {};
parser.oncomponent = function () {};
parser.onclosesegment = function () {};
parser.write(texte);
parser.end();
const s = Number(process.hrtime.bigint() - t0) / 1e9;
process.stdout.write(segments + ' ' + s + '\n');
