// The README shows each quick start as an excerpt of its file in examples/,
// which ctest runs. An excerpt is kept true only if every line of it is a
// line of that file, in the same order: then the code a reader copies is
// code that ran.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import test from 'node:test';

const readme = readFileSync(new URL('../../README.md', import.meta.url), 'utf8');

// Every ```js block under a "### <Addon>" heading of the quick starts.
function excerpts(text) {
  const section = text.split(/^## /m).find((part) => part.startsWith('Quick starts'));
  assert.ok(section, 'the README has a "Quick starts" section');
  const found = [];
  for (const part of section.split(/^### /m).slice(1)) {
    const name = part.split('\n', 1)[0].trim().toLowerCase();
    const code = part.match(/```js\n([\s\S]*?)```/);
    assert.ok(code, `the ${name} quick start has a js block`);
    found.push({ name, lines: code[1].split('\n').map((line) => line.trim()).filter((line) => line !== '') });
  }
  return found;
}

// The index of the first excerpt line that is not found in order, or -1.
function firstMissing(excerpt, file) {
  let at = 0;
  for (let i = 0; i < excerpt.length; i++) {
    while (at < file.length && file[at] !== excerpt[i]) at++;
    if (at === file.length) return i;
    at++;
  }
  return -1;
}

test('the reading of an excerpt', () => {
  const file = ['const a = 1;', 'f(a);', 'g(a);'];
  assert.equal(firstMissing(['const a = 1;', 'g(a);'], file), -1);
  assert.equal(firstMissing(['g(a);', 'f(a);'], file), 1, 'lines out of order');
  assert.equal(firstMissing(['h(a);'], file), 0, 'a line the file does not have');
});

test('every quick start in the README is an excerpt of the file ctest runs', () => {
  const all = excerpts(readme);
  assert.deepEqual(all.map(({ name }) => name).sort(),
    ['amberlode', 'corvane', 'lentamo', 'orchardine', 'platterly', 'pulsewright', 'quillon']);
  for (const { name, lines } of all) {
    const file = readFileSync(new URL(`../quickstart-${name}.mjs`, import.meta.url), 'utf8')
      .split('\n').map((line) => line.trim());
    const missing = firstMissing(lines, file);
    assert.equal(missing, -1, `README's ${name} line "${lines[missing]}" is not in quickstart-${name}.mjs in that order`);
  }
});
