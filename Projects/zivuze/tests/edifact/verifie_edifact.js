// Independent check of an EDIFACT interchange or message file with the npm
// "edifact" parser: prints one JSON line {segments: [...], erreurs: [...]}
// where segments are {name, elements} as the parser reads them and erreurs
// lists the envelope counts and references that do not match (UNT, UNE,
// UNZ). Exit code 0 when parsed without error, 1 otherwise.
'use strict';
const fs = require('fs');
const path = require('path');
const racine = process.env.EDIFACT_NPM || path.join(__dirname, '..', '..', '..', '..', '.npm-local', 'node_modules');
const Reader = require(path.join(racine, 'edifact', 'reader.js'));

const fichier = process.argv[2];
const texte = fs.readFileSync(fichier, 'latin1');
let segments;
try {
  // The syntax level of the UNB is applied (UNOA refuses lower case);
  // a message file without UNB is read as UNOC.
  const reader = new Reader({ autoDetectEncoding: true });
  if (!/^(UNA.{6})?[\r\n]*UNB/.test(texte)) reader._parser.encoding('UNOC');
  segments = reader.parse(texte);
} catch (e) {
  process.stdout.write(JSON.stringify({ segments: [], erreurs: ['analyse: ' + e.message] }) + '\n');
  process.exit(1);
}
const erreurs = [];
const val = (s, e, c) => ((s.elements[e] || [])[c || 0]) || '';
let unh = null, compte = 0, messages = 0, groupes = 0, messagesGroupe = 0, unb = null, ung = null;
for (const s of segments) {
  if (unh) compte++;
  switch (s.name) {
    case 'UNB': unb = s; messages = 0; groupes = 0; break;
    case 'UNG': ung = s; groupes++; messagesGroupe = 0; break;
    case 'UNH': unh = s; compte = 1; messages++; messagesGroupe++; break;
    case 'UNT':
      if (!unh) { erreurs.push('UNT sans UNH'); break; }
      if (Number(val(s, 0)) !== compte) erreurs.push(`UNT ${val(s, 0)} pour ${compte} segments`);
      if (val(s, 1) !== val(unh, 0)) erreurs.push(`UNT reference ${val(s, 1)} pour ${val(unh, 0)}`);
      unh = null;
      break;
    case 'UNE':
      if (Number(val(s, 0)) !== messagesGroupe) erreurs.push(`UNE ${val(s, 0)} pour ${messagesGroupe}`);
      if (ung && val(s, 1) !== val(ung, 4)) erreurs.push(`UNE reference ${val(s, 1)}`);
      break;
    case 'UNZ': {
      const attendu = groupes > 0 ? groupes : messages;
      if (Number(val(s, 0)) !== attendu) erreurs.push(`UNZ ${val(s, 0)} pour ${attendu}`);
      if (unb && val(s, 1) !== val(unb, 4)) erreurs.push(`UNZ reference ${val(s, 1)} pour ${val(unb, 4)}`);
      break;
    }
  }
}
if (unh) erreurs.push('message sans UNT');
process.stdout.write(JSON.stringify({ segments, erreurs }) + '\n');
process.exit(erreurs.length ? 1 : 0);
