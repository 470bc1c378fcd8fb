import { describe, expect, test } from "vitest";
import { dictionaries } from ".";
import en from "./en";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe.each(Object.entries(dictionaries))("dictionary %s", (_code, dict) => {
  test("has exactly the English keys", () => {
    expect(Object.keys(dict).sort()).toEqual(Object.keys(en).sort());
  });
  test("keeps every placeholder of each text", () => {
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      expect([key, placeholders(dict[key])]).toEqual([key, placeholders(en[key])]);
    }
  });
});
