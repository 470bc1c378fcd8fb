// Hand-written templates covering each construct of the language, rendered
// by us and by Jinja2 over the same context.

#include "platform/jinja/tests/oracle.hpp"

#include <gtest/gtest.h>

namespace {

using jinja_testing::Case;

const char* kData = R"({"xs": [1, 2, 3], "n": null, "s": "héllo wörld", "d": {"b": 1, "a": [1, 2]},
  "people": [{"name": "Ann", "age": 31, "tags": ["x"]}, {"name": "bob", "age": 25, "tags": []},
             {"name": "Cy", "age": 31, "tags": ["y", "z"]}],
  "words": ["b", "A", "a", "C"], "t": true, "f": false, "pi": 3.14159, "big": 12345678901,
  "messages": [{"role": "system", "content": "sys"}, {"role": "user", "content": "hi"},
               {"role": "assistant", "content": "yo"}, {"role": "user", "content": "again"}]})";

std::vector<Case> table(std::initializer_list<std::pair<const char*, const char*>> items) {
    std::vector<Case> cases;
    for (const auto& [name, source] : items) {
        Case c;
        c.name = name;
        c.source = source;
        c.context_json = kData;
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(Conformance, WhitespaceControl) {
    std::vector<Case> cases = table({
        {"trim_and_lstrip", "  {% if t %}\n  yes\n  {% endif %}\n  {{ 'x' }}\n"},
        {"dash_both_sides", "a  \n {%- if t -%}  \n b \n {%- endif -%} \n c"},
        {"expression_dashes", "a {{- 'b' -}} c\n{{ 'd' }}  \n"},
        {"plus_keeps_indent", "a\n  {%+ if t %}b{% endif %}"},
        {"comment_trimmed", "x\n  {# note #}\ny {#- tight -#}   z"},
        {"crlf_and_trailing", "a\r\nb{% if t %}\r\nc\rd{% endif %}\n\n"},
        {"lstrip_after_text", "x\t {% if t %}b{% endif %}"},
        {"raw_block", "{% raw %}{{ not }} {% parsed %}\n{% endraw %}\nz"},
        {"unicode_space_dash", "a\u3000{%- if t %}b{% endif %}"},
        {"for_lines", "{% for x in xs %}\n  - {{ x }}\n{% endfor %}\ndone\n"},
    });
    Case plain;
    plain.name = "no_trim_no_lstrip";
    plain.source = "  {% if t %}\n  yes\n  {% endif %}\n{# c #}\nend\n";
    plain.context_json = kData;
    plain.trim_blocks = false;
    plain.lstrip_blocks = false;
    cases.push_back(plain);
    plain.name = "keep_trailing_newline";
    plain.keep_trailing_newline = true;
    cases.push_back(plain);
    jinja_testing::expect_same_as_jinja2(cases);
}

TEST(Conformance, Expressions) {
    jinja_testing::expect_same_as_jinja2(table({
        {"arithmetic", "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7.5 % 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} "
                       "{{ 10 / 4 }} {{ 4 / 2 }} {{ 5 // 2.0 }} {{ 0.1 + 0.2 }} {{ 1 + true }} {{ big * 3 }}"},
        {"precedence", "{{ 2 * 3 + 4 ** 2 // 3 - 1 % 2 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 10 - 2 - 3 }} "
                       "{{ 'a' ~ 'b' + 'c' }} {{ 1 ~ 2 * 3 }} {{ -(xs|length) }} {{ -1|abs }}"},
        {"floats", "{{ 1e16 }} {{ 1e15 }} {{ 0.0001 }} {{ 0.00001 }} {{ 1/3 }} {{ 1.5e-7 }} {{ -0.0 }} {{ 1.0 }} "
                   "{{ 123456789012345680000.0 }} {{ 2.5 * 2 }} {{ pi }}"},
        {"comparisons", "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 1 == 1.0 }} "
                        "{{ (1, 2) == [1, 2] }} {{ {'a': 1} == {'a': 1} }} {{ none == none }} {{ 1 != 2 }}"},
        {"membership", "{{ 1 in xs }} {{ 4 not in xs }} {{ 'ell' in s }} {{ 'a' in d }} {{ 'z' in d }} "
                       "{{ not 1 in xs }} {{ 'a' in undefined_thing }}"},
        {"logic", "{{ 1 and 2 }} {{ 0 or 'x' }} {{ none or [] }} {{ 0 and 1 }} {{ not none }} {{ t and not f }}"},
        {"conditional", "{{ 'y' if t else 'n' }} {{ 'y' if f else 'n' }} [{{ 'only' if f }}] "
                        "{{ 'a' if f else 'b' if t else 'c' }}"},
        {"literals", "{{ [1, 'a', none, true, 1.5, \"it's\", 'q\"'] }} {{ (1,) }} {{ () }} {{ {'k': [1, {'z': none}]} }} "
                     "{{ 1, 2 }} {{ 0x1f }} {{ 1_000 }} {{ 0b101 }} {{ 0o17 }} {{ 'ab' 'cd' }}"},
        {"string_escapes", "{{ \"a\\nb\\\\d\\u00e9\\x41\\t|\" }} {{ ['\\\\', '\\'', \"\\\"\", '\\n'] }}"},
        {"repr_unicode", "{{ ['é', '\\xa0', '\\u2028', '\\x7f', '😀', '\\u200b', 'a\\x01b'] }}"},
        {"strings", "{{ 3 * 'ab' }} {{ 'ab' * 0 }}|{{ 'x' + 'y' }} {{ [1] * 3 }} {{ xs + [4] }} {{ 'a' ~ 1 ~ none ~ [1] }}"},
        {"subscripts", "{{ xs[0] }} {{ xs[-1] }} {{ xs.1 }} {{ d['a'][1] }} {{ d.a.0 }} {{ s[1] }} {{ s[-2] }} "
                       "[{{ xs[10] }}] [{{ d.zz }}] [{{ n.x }}] [{{ n['x'] }}] [{{ xs['a'] }}]"},
        {"slices", "{{ xs[::-1] }} {{ xs[1:] }} {{ xs[:-1] }} {{ xs[::2] }} {{ xs[5:] }} {{ xs[-10:1] }} "
                   "{{ s[1:4] }} {{ s[::-1] }} {{ 'abc'[::-2] }} {{ xs[2:0:-1] }} {{ (1, 2, 3)[1:] }}"},
        {"attributes_vs_items", "{{ {'items': 1}['items'] }} {{ {'a': 1}.a }} {{ messages[1].role }} {{ people[0]['name'] }}"},
        {"undefined_printing", "[{{ missing }}] [{{ missing|length }}] [{{ missing ~ 'x' }}] {{ missing is defined }} "
                               "{{ missing == missing }} {{ missing is none }} {% for a in missing %}x{% endfor %}"},
    }));
}

TEST(Conformance, Statements) {
    jinja_testing::expect_same_as_jinja2(table({
        {"if_elif_else", "{% for x in [1, 2, 3, 4] %}{% if x == 1 %}one{% elif x is even %}even{% else %}odd{% endif %},{% endfor %}"},
        {"for_loop_vars", "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
                          "{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.previtem }}{{ loop.nextitem }}"
                          "{{ loop.cycle('a', 'b') }}{{ loop.depth }} {% endfor %}"},
        {"for_filter_else", "{% for x in xs if x > 1 %}{{ loop.index }}/{{ loop.length }} {% else %}none{% endfor %}|"
                            "{% for x in [] %}a{% else %}empty{% endfor %}|{% for x in xs if x > 5 %}a{% else %}none{% endfor %}"},
        {"for_unpacking", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for k in d %}{{ k }}{% endfor %}"
                          "{% for a, b in [[1, 2], (3, 4)] %}{{ a }}{{ b }}{% endfor %}{% for c in 'héllo' %}{{ c }}.{% endfor %}"},
        {"nested_loops", "{% for i in xs %}{% for j in xs %}{{ loop.index }}{% endfor %}{{ loop.index }}|{% endfor %}"},
        {"loop_changed", "{% for p in people %}{% if loop.changed(p.age) %}[{{ p.age }}]{% endif %}{{ p.name }}{% endfor %}"},
        {"recursive_loop", "{% for x in [[1, [2]], [3], 4] recursive %}{{ loop.depth }}:{% if x is iterable %}({{ loop(x) }})"
                           "{% else %}{{ x }}{% endif %}{% endfor %}"},
        {"break_continue", "{% for i in range(10) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}{% endfor %}"},
        {"loop_scope", "{% set x = 0 %}{% for i in xs %}{{ x }}{% set x = i %}{{ x }}{% endfor %}{{ x }}"},
        {"if_scope", "{% if t %}{% set y = 5 %}{% endif %}{{ y }}"},
        {"set_forms", "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c = [3, 4] %}{% set e, g = c %}{{ e }}{{ g }}"
                      "{% set h = 1, 2 %}{{ h }}"},
        {"block_set", "{% set x %}\n  block {{ 1 }}\n{% endset %}[{{ x }}]{% set y | upper | trim %}  abc {% endset %}[{{ y }}]"},
        {"namespace", "{% set ns = namespace(a=1, items=[]) %}{% for x in xs %}{% set ns.a = ns.a + x %}"
                      "{% set ns.items = ns.items + [x * 2] %}{% endfor %}{{ ns.a }} {{ ns.items }} {{ ns.nope }}|{{ ns }}"},
        {"macros", "{% set g = 1 %}{% macro m(a, b=g+1) %}{{ a }}-{{ b }}-{{ g }}-{{ varargs }}-{{ kwargs }}{% endmacro %}"
                   "{% set g = 10 %}{{ m(1) }}|{{ m(1, 2, 3, k=4) }}|{{ m(b=5, a=6) }}|{{ m() }}"},
        {"macro_scope", "{% set t = 5 %}{% macro m() %}{{ t }}{% set t = 2 %}{{ t }}{% endmacro %}{{ m() }}{{ t }}"},
        {"macro_recursion", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(6) }}"},
        {"call_block", "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}"
                       "{% call wrap('b') %}bold {{ xs|length }}{% endcall %}"},
        {"call_block_args", "{% macro each(items) %}{% for i in items %}{{ caller(i, loop.index) }};{% endfor %}{% endmacro %}"
                            "{% call(v, n) each(xs) %}{{ n }}={{ v * 10 }}{% endcall %}"},
        {"filter_block", "{% filter upper %}abc {{ 'd' }}{% endfilter %}|{% filter replace('a', 'o') | title %}banana bread{% endfilter %}"},
        {"with_block", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]"},
        {"macro_not_caller", "{% macro f() %}{{ caller() }}{% endmacro %}{{ f() }}"},
        {"unknown_tag", "{% include 'x.html' %}"},
    }));
}

TEST(Conformance, Filters) {
    jinja_testing::expect_same_as_jinja2(table({
        {"length_first_last", "{{ xs|length }} {{ xs|count }} {{ s|length }} {{ d|length }} {{ xs|first }} {{ xs|last }} "
                              "{{ d|first }} {{ 'abc'|first }} {{ 'abc'|last }} [{{ []|first }}]"},
        {"join", "{{ xs|join }} {{ xs|join(', ') }} {{ [1, none, 'a']|join('-') }} {{ people|join('/', attribute='name') }}"},
        {"default", "{{ missing|default('dflt') }} {{ none|default('dflt') }} {{ ''|default('dflt', true) }} "
                    "[{{ missing|default }}] {{ missing|d('x') }} {{ 0|default(5, boolean=true) }}"},
        {"string_case", "{{ 'hello wORLD'|title }} {{ \"it's-a o'neil (x)\"|title }} {{ 'hELLO'|capitalize }} "
                        "{{ s|upper }} {{ 'ÀB'|lower }} {{ 'ß'|upper }}"},
        {"trim_replace", "[{{ '  x \\n'|trim }}] [{{ 'xxyxx'|trim('x') }}] {{ 'a b a'|replace('a', 'o') }} "
                         "{{ 'aaa'|replace('a', 'b', 2) }} {{ 'abc'|replace('', '-') }}"},
        {"tojson", "{{ d|tojson }} {{ d|tojson(indent=2) }} {{ \"é'<a>&\"|tojson }} {{ [1.5, none, true]|tojson }} "
                   "{{ {}|tojson(indent=2) }} {{ []|tojson }} {{ xs|tojson(indent=0) }} {{ d|tojson(indent='x') }}"},
        {"tojson_control_chars", "{{ 'tab\\tnl\\n\\x01\\\\\"'|tojson }}"},
        {"conversions", "{{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(5) }} {{ '3.5'|float }} {{ 3|float }} "
                        "{{ '0x1A'|int(0, 16) }} {{ ' 12 '|int }} {{ 42|string }} {{ 'abc'|list }} {{ d|list }} {{ true|int }}"},
        {"map_select", "{{ xs|map('string')|join(',') }} {{ people|map(attribute='name')|list }} "
                       "{{ people|selectattr('tags')|map(attribute='name')|list }} "
                       "{{ people|rejectattr('age', 'equalto', 31)|map(attribute='name')|list }} {{ xs|select('odd')|list }} "
                       "{{ xs|reject('odd')|list }} {{ [0, 1, '', 'a']|select|list }} {{ ['a', 'B']|map('upper')|list }} "
                       "{{ [{'a': 1}, {}]|map(attribute='a', default='z')|list }} {{ people|selectattr('age', '>', 30)|list|length }}"},
        {"attribute_paths", "{{ [{'a': {'b': 1}}, {'a': {'b': 0}}]|selectattr('a.b')|list }} {{ [[1, 2], [3]]|selectattr('1')|list }}"},
        {"sorting", "{{ [3, 1, 2]|sort }} {{ words|sort }} {{ words|sort(case_sensitive=true) }} {{ words|sort(reverse=true) }} "
                    "{{ people|sort(attribute='age')|map(attribute='name')|list }} {{ people|sort(attribute='age,name')|map(attribute='name')|list }}"},
        {"unique_reverse", "{{ words|unique|list }} {{ words|unique(case_sensitive=true)|list }} {{ 'abc'|reverse }} "
                           "{{ xs|reverse|list }} {{ d|reverse|list }} {{ people|unique(attribute='age')|map(attribute='name')|list }}"},
        {"dictsort_items", "{{ d|dictsort }} {{ {'b': 2, 'A': 3, 'a': 1}|dictsort }} {{ {'x': 2, 'y': 1}|dictsort(by='value') }} "
                           "{{ d|dictsort(reverse=true) }} {{ d|items|list }}"},
        {"aggregates", "{{ xs|sum }} {{ xs|sum(start=10) }} {{ [0.1, 0.2]|sum }} {{ people|sum(attribute='age') }} "
                       "{{ words|max }} {{ words|min }} {{ people|max(attribute='age') }} [{{ []|max }}] {{ xs|min }}"},
        {"numbers", "{{ -3|abs }} {{ -2.5|abs }} {{ 2.567|round(2) }} {{ 2.5|round }} {{ 3.5|round }} {{ 3|round }} "
                    "{{ 2.5|round(0, 'floor') }} {{ 2.1|round(0, 'ceil') }} {{ 2.675|round(2) }} {{ 1234.5|round(-2) }}"},
        {"text_layout", "{{ 'hello world, foo-bar'|wordcount }} [{{ 'ab'|center(7) }}] [{{ 'abc'|center(8) }}] "
                        "[{{ 'a\\nb\\n\\nc'|indent(2) }}] [{{ 'a\\nb'|indent(2, true) }}] [{{ 'a\\n\\nb'|indent(2, blank=true) }}] "
                        "[{{ 'x'|indent }}] [{{ 'a\\n'|indent('> ', true) }}]"},
        {"batch", "{{ [1, 2, 3, 4, 5]|batch(2)|list }} {{ xs|batch(2, 'x')|list }}"},
        {"escape_safe", "{{ '<a href=\"x\">&\\'</a>'|escape }} {{ '<b>'|e|safe }} {{ '<i>'|safe }} {{ '<b>'|escape|escape }}"},
        {"format_filter", "{{ '%s and %d'|format('a', 3) }} {{ '%05.2f|%x|%r|%-4s|'|format(3.14159, 255, 'q', 'ab') }} "
                          "{{ '%(a)s-%(b)s'|format(a=1, b=2) }} {{ '%.3e %g %%'|format(12345.678, 0.0001) }}"},
        {"percent_operator", "{{ '%s=%s' % ('k', 'v') }} {{ '%3d|' % 5 }} {{ '%s' % [1] }} {{ '%(a)s' % {'a': 1} }} {{ '%c' % 65 }}"},
        {"unknown_filter", "{% if f %}{{ x|no_such_filter }}{% endif %}"},
    }));
}

TEST(Conformance, TestsAndMethods) {
    jinja_testing::expect_same_as_jinja2(table({
        {"tests", "{{ x is defined }} {{ xs is undefined }} {{ n is none }} {{ s is string }} {{ 3 is number }} "
                  "{{ t is number }} {{ 3 is integer }} {{ t is integer }} {{ pi is float }} {{ d is mapping }} "
                  "{{ xs is iterable }} {{ s is iterable }} {{ 3 is iterable }} {{ xs is sequence }} {{ d is sequence }} "
                  "{{ t is boolean }} {{ 1 is boolean }} {{ t is true }} {{ 1 is true }} {{ f is false }} {{ 4 is even }} "
                  "{{ 3 is odd }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ 2 is in xs }} {{ 'a' is in 'cat' }} "
                  "{{ 1 is eq 1 }} {{ 1 is equalto 2 }} {{ 2 is gt 1 }} {{ 2 is ge 2 }} {{ 2 is lt 1 }} {{ 2 is ne 1 }} "
                  "{{ 2 is le 1 }} {{ 'AB' is upper }} {{ 'ab' is lower }} {{ range is callable }} {{ xs is callable }} "
                  "{{ none is sameas none }} {{ x is not defined }} {{ n is not none }} {{ 'a'|e is escaped }}"},
        {"string_methods", "{{ '  a b  '.split() }} {{ 'a,b,,c'.split(',') }} {{ 'a,b,c'.split(',', 1) }} {{ 'a  b c '.split(none, 1) }} "
                           "{{ 'xxaxx'.strip('x') }} [{{ '  x  '.lstrip() }}] [{{ '  x  '.rstrip() }}] {{ 'Hello World'.title() }} "
                           "{{ \"they're\".title() }} {{ 'hello world'.capitalize() }} {{ s.upper() }} {{ 'ÀB'.lower() }}"},
        {"string_search", "{{ 'abc'.find('c') }} {{ 'abcb'.rfind('b') }} {{ 'abc'.find('b', 2) }} {{ 'héllo'.find('l') }} "
                          "{{ 'abcabc'.count('b') }} {{ 'abc'.startswith(('x', 'a')) }} {{ 'ab'.endswith('b', 0, 1) }} "
                          "{{ 'abc'.endswith('bc') }} {{ 'a\\nb\\r\\nc'.splitlines() }} {{ 'a\\nb\\n'.splitlines(true) }}"},
        {"string_transform", "{{ '-'.join(['a', 'b']) }} {{ ''.join('abc') }} {{ 'aaa'.replace('a', 'b', 2) }} {{ 'ab'.replace('', '.') }} "
                             "{{ '{} {name}'.format(1, name='n') }} {{ '{0}-{1}-{0}'.format('a', 'b') }} "
                             "{{ '{:>5}|{:<4}|{:^6}|{:.2f}|{:05d}|{!r}'.format('a', 'b', 'c', 3.14159, 42, 'q') }} {{ '{0[1]}'.format(xs) }}"},
        {"string_predicates", "{{ 'Ab1'.isalnum() }} {{ 'Ab'.isalpha() }} {{ 'é'.isascii() }} {{ '12'.isdigit() }} {{ 'ab'.islower() }} "
                              "{{ '½'.isnumeric() }} {{ ' \\t'.isspace() }} {{ 'AB'.isupper() }} {{ ''.isalpha() }} {{ 'a1'.isdigit() }}"},
        {"dict_methods", "{{ d.get('a') }} {{ d.get('z', 'def') }} {{ d.get('z') }} {{ d.keys()|list }} {{ d.values()|list }} "
                         "{% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %} {{ {'items': 1}.get('items') }}"},
        {"list_methods", "{{ [1, 2, 3].index(2) }} {{ [1, 2, 1].count(1) }}"},
        {"globals", "{{ range(5)|list }} {{ range(1, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} "
                    "{{ dict(a=1, b=2) }} {{ namespace(x=1).x }}"},
        {"date_and_raise", "{{ strftime_now('%Y-%m-%d %H:%M %d %b %B %A') }}{% if f %}{{ raise_exception('no') }}{% endif %}"},
        {"raise_exception", "before {{ raise_exception('Conversation roles must alternate') }}"},
    }));
}

TEST(Conformance, Errors) {
    // Jinja2 refuses these; so must we.
    jinja_testing::expect_same_as_jinja2(table({
        {"undefined_attribute", "{{ missing.x }}"},
        {"undefined_arithmetic", "{{ missing + 1 }}"},
        {"none_attribute_chain", "{{ n.x.y }}"},
        {"str_plus_int", "{{ 'a' + 1 }}"},
        {"int_plus_str", "{{ 1 + 'a' }}"},
        {"order_mixed", "{{ 'a' < 1 }}"},
        {"division_by_zero", "{{ 10 / 0 }}"},
        {"modulo_by_zero", "{{ 10 % 0 }}"},
        {"not_iterable", "{% for x in 5 %}{% endfor %}"},
        {"none_not_iterable", "{% for x in n %}{% endfor %}"},
        {"unpack_mismatch", "{% for a, b in [[1, 2, 3]] %}{% endfor %}"},
        {"set_attr_on_dict", "{% set d.a = 1 %}"},
        {"call_undefined", "{{ foo() }}"},
        {"unknown_method", "{{ 'abc'.nope() }}"},
        {"macro_too_many_args", "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}"},
        {"tojson_undefined", "{{ missing|tojson }}"},
        {"in_string_needs_string", "{{ 1 in 'abc' }}"},
        {"unclosed_if", "{% if t %}x"},
        {"unclosed_expression", "{{ 1 + }}"},
        {"stray_endif", "{% endif %}"},
        {"bad_token", "{{ a b }}"},
        {"unterminated_string", "{{ 'abc }}"},
        {"unclosed_comment", "{# never closed"},
        {"empty_if", "{% if %}{% endif %}"},
        {"unknown_test", "{{ 1 is frobbed }}"},
        {"join_non_strings", "{{ ', '.join([1, 2]) }}"},
        {"empty_split_separator", "{{ 'a'.split('') }}"},
    }));
}

}  // namespace
