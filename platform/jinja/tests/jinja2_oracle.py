"""Renders template cases with Jinja2, configured as the engine under test is.

Reads a JSON list of cases {"template", "context", "options"} from argv[1] and
writes a JSON list of {"ok": true, "output": ...} or {"ok": false, "error": ...}
to argv[2]. The environment matches what chat templates are rendered with:
a sandbox, loop controls, raise_exception, a strftime_now on a fixed clock, and
a tojson that writes compact or indented JSON in the dict's own order with <, >,
& and ' escaped.
"""
import datetime
import json
import sys

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment

FIXED_NOW = datetime.datetime(2025, 3, 7, 0, 5, 9, tzinfo=datetime.timezone.utc)


class Safe(str):
    """Text marked safe for escaping; concatenates like plain text."""

    def __html__(self):
        return self


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def strftime_now(fmt):
    return FIXED_NOW.strftime(fmt)


def tojson(value, indent=None):
    if not (isinstance(indent, int) and not isinstance(indent, bool) and indent >= 0):
        indent = None
    if indent is None:
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    else:
        text = json.dumps(value, ensure_ascii=False, indent=indent, separators=(",", ": "))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("'", "\\u0027")):
        text = text.replace(ch, esc)
    return Safe(text)


def render(case):
    options = case.get("options", {})
    env = ImmutableSandboxedEnvironment(
        trim_blocks=options.get("trim_blocks", True),
        lstrip_blocks=options.get("lstrip_blocks", True),
        keep_trailing_newline=options.get("keep_trailing_newline", False),
        extensions=["jinja2.ext.loopcontrols"],
    )
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    env.filters["tojson"] = tojson
    try:
        template = env.from_string(case["template"])
        return {"ok": True, "output": template.render(**case.get("context", {}))}
    except Exception as e:  # every failure counts as one
        return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = [render(c) for c in cases]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
