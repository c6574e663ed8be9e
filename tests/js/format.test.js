"use strict";

// The page's formatting of numbers, sizes, ages and backend text.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadModules } = require("./load-partial.js");

const format = loadModules(["format"]).use("format");

describe("sizes", () => {
  const cases = [
    [0, "0 B"], [1023, "1023 B"], [1024, "1 KiB"], [1536, "1.5 KiB"],
    [10240, "10 KiB"], [1048576, "1 MiB"], [1572864, "1.5 MiB"], [2097152, "2 MiB"], [52428800, "50 MiB"], [3221225472, "3 GiB"],
  ];
  for (const [n, want] of cases) test(`${n} bytes read ${want}`, () => assert.equal(format.fmtBytes(n), want));
  test("no size reads as a dash", () => assert.equal(format.fmtBytes(null), "—"));
});

describe("ages", () => {
  const cases = [[0, "just now"], [0.4, "just now"], [1, "1 s"], [59, "59 s"], [60, "1 min"], [65, "1 min 5 s"], [3600, "1 h"], [7440, "2 h 4 min"], [-3, "just now"]];
  for (const [s, want] of cases) test(`${s} s reads ${want}`, () => assert.equal(format.fmtAge(s), want));
});

describe("invisible characters become escapes", () => {
  const cases = [
    ["plain-id", "plain-id"],
    ["evil\u202Eltr-", "evil\\u{202E}ltr-"],
    ["zero\u200Bwidth", "zero\\u{200B}width"],
    ["\uFEFFbom", "\\u{FEFF}bom"],
    ["isolate\u2066x\u2069", "isolate\\u{2066}x\\u{2069}"],
    ["bad\uFFFDutf8", "bad\\u{FFFD}utf8"],
    ["tab\there", "tab\\u{0009}here"],
    ["soft\u00ADhyphen", "soft\\u{00AD}hyphen"],
    ["emoji 🙂 stays", "emoji 🙂 stays"],
    ["", ""],
  ];
  for (const [input, want] of cases) {
    test(JSON.stringify(input), () => assert.equal(format.visible(input), want));
  }
  test("pieces mark which parts are escapes", () => {
    assert.deepEqual(format.visiblePieces("a\u200Bb"), [
      { text: "a", escaped: false }, { text: "\\u{200B}", escaped: true }, { text: "b", escaped: false },
    ]);
  });
});

describe("clipping", () => {
  test("short text is kept whole", () => assert.deepEqual(format.clip("abc", 5), { text: "abc", omitted: 0 }));
  test("long text is cut and says how much is left out", () => assert.deepEqual(format.clip("abcdefgh", 5), { text: "abcde", omitted: 3 }));
  test("a surrogate pair is not split", () => assert.deepEqual(format.clip("abcd🙂xyz", 5), { text: "abcd", omitted: 5 }));
});

describe("break opportunities for long runs", () => {
  test("spaced words stay one piece", () => assert.deepEqual(format.breakPieces("a few short words", 6), ["a few short words"]));
  test("an unbroken token is cut every `run` characters", () => {
    assert.deepEqual(format.breakPieces("abcdefghij", 4), ["abcd", "efgh", "ij"]);
  });
  test("a space restarts the count", () => {
    assert.deepEqual(format.breakPieces("abc defghij", 4), ["abc defg", "hij"]);
  });
  test("the pieces joined are the text", () => {
    const text = "x".repeat(1000) + " y " + "🙂".repeat(300);
    const pieces = format.breakPieces(text, 80);
    assert.equal(pieces.join(""), text);
    assert.ok(pieces.every((p) => !/[\uD800-\uDBFF]$/.test(p)), "no piece ends inside a surrogate pair");
    assert.ok(Math.max(...pieces.map((p) => p.replace(/.* /s, "").length)) <= 81);
  });
});
