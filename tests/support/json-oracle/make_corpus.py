#!/usr/bin/env python3
"""Writes the corpus of the JSON differential test to standard output.

Each case is one line: the kind of value to read (a record of base/json/testdata/sample_records.hpp, a list of
them, or "value" for a generic value), a tab, the input's bytes in hexadecimal. The cases are the hand-picked
ones below, then cases made from valid documents: every truncation, byte mutations, numbers of every shape,
nesting at the limit, strings with invalid UTF-8, escapes and surrogates, every wrong type for every field, and
the array forms of each record, short and long, and every code point in a string that a message names. The same seed gives the same corpus.

    make_corpus.py [--seed N] [--mutations N]
"""
import argparse
import random
import sys

# Valid documents per kind.
SEEDS = {
    "value": [
        b'{"b":[1,-2,3.5,true,false,null],"a":{"x":"y\\n\\u00e9\\ud83d\\ude00"},"c":""}',
        b'[0,-0,1e2,1E-2,0.5e+1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]',
        b' {"k":1,"k":2}\n',
        b'"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \\" \\\\ \\/ \\b\\f\\n\\r\\t"',
        b'[[],{},[[]],{"a":{}}]',
    ],
    "ProviderKind": [b'"anthropic"', b'{"velmor":null}', b' "open_ai_compat" '],
    "ModelRef": [b'{"provider":"anthropic","model":"m"}', b'["velmor","m","http://x"]',
                 b'{"base_url":null,"model":"m","provider":{"open_ai_compat":null}}'],
    "AgentSpec": [
        b'{"id":"a","name":"n","system_prompt":"s","model":{"provider":"anthropic","model":"m"}}',
        b'{"junk":{"a":[1,{"b":null}],"c":"\\u00e9"},"id":"a","name":"n","system_prompt":"s",'
        b'"model":["open_ai_compat","m"],"max_turns":7,"platform_id":"p","tools_enabled":["t","u"]}',
        b'["a","n","s",["anthropic","m",null],24,null,[]]',
    ],
    "Widths": [b'{"u8":255,"i16":-32768,"u64":18446744073709551615,"i64":-9223372036854775808,"f":1.5,"flag":true}',
               b'[1,2,3,4,5.25,false]'],
    "InputContext": [b'{"text":"t","images":["a","b"]}', b'["t"]', b'{}'],
    "Manifest": [b'{"version":"1","files":{"b":"2","a":"1"},"extra":{"z":[1,2],"y":null}}', b'["1",{}]'],
    "TriggerSpec": [
        b'{"type":"schedule","cron":"* * * * *"}',
        b'{"path":"/p","type":"folder_watch","glob":"*.md","debounce_ms":5}',
        b'{"type":"telegram_bot","allowed_chat_ids":[1,-2]}',
        b'{"type":"cloud_tasks","x":{"y":1}}',
        b'["folder_watch","/p",null,5]',
    ],
    "Message": [b'{"role":"user","content":"hi"}', b'{"role":"user","content":[{"content_type":"t","content":"c"}]}',
                b'{"role":"user"}'],
    "Entry": [
        b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"user"},"detail":null}',
        b'{"seq":2,"ts":"2024-05-06T09:08:09.123+02:00","actor":{"type":"agent",'
        b'"run_id":"6F9619FF-8B86-4D01-B42D-00C04FC964FF"},"detail":{"b":1,"a":[true]}}',
        b'{"actor":{"name":"n","id":"{6f9619ff-8b86-4d01-b42d-00c04fc964ff}","type":"service"},'
        b'"detail":"d","ts":"2024-05-06T07:08:09.5Z","seq":3}',
        b'[4,"2024-05-06T07:08:09.123456Z",["agent","urn:uuid:6f9619ff-8b86-4d01-b42d-00c04fc964ff"],[]]',
    ],
    "Entries": [b'[{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"system"},"detail":1},'
                b'{"seq":2,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent","run_id":"6f9619ff8b864d01b42d00c04fc964ff"},'
                b'"detail":2}]'],
}

# Fields of each record in declaration order with a valid value, for wrong types and array forms.
FIELDS = {
    "ModelRef": [("provider", b'"velmor"'), ("model", b'"m"'), ("base_url", b'"u"')],
    "AgentSpec": [("id", b'"a"'), ("name", b'"n"'), ("system_prompt", b'"s"'),
                  ("model", b'{"provider":"velmor","model":"m"}'), ("max_turns", b'3'), ("platform_id", b'"p"'),
                  ("tools_enabled", b'["t"]')],
    "Widths": [("u8", b'1'), ("i16", b'2'), ("u64", b'3'), ("i64", b'4'), ("f", b'5.5'), ("flag", b'true')],
    "InputContext": [("text", b'"t"'), ("images", b'["i"]')],
    "Manifest": [("version", b'"1"'), ("files", b'{"a":"b"}'), ("extra", b'[1]')],
    "Message": [("role", b'"r"'), ("content", b'"c"')],
    "Entry": [("seq", b'1'), ("ts", b'"2024-05-06T07:08:09Z"'), ("actor", b'{"type":"user"}'), ("detail", b'null')],
}
VARIANTS = {
    "TriggerSpec": {
        "telegram_bot": [("allowed_chat_ids", b'[1]')],
        "folder_watch": [("path", b'"/p"'), ("glob", b'"g"'), ("debounce_ms", b'9')],
        "schedule": [("cron", b'"c"')],
        "cloud_tasks": [],
    },
}
ACTOR_VARIANTS = {
    "user": [],
    "agent": [("run_id", b'"6f9619ff-8b86-4d01-b42d-00c04fc964ff"')],
    "service": [("id", b'"6f9619ff-8b86-4d01-b42d-00c04fc964ff"'), ("name", b'"n"')],
    "system": [],
}

WRONG = [b'null', b'true', b'false', b'0', b'7', b'-1', b'1.5', b'-0', b'1e400', b'5.0', b'1e21', b'1e-7',
         b'"s"', b'"a\\"b\\n\\u00ad\\u0301\\t\xc3\xa9"', b'[]', b'[1]', b'{}', b'{"a":1}', b' [ ] ', b'\n{\n}',
         b'"velmor"', b'"6f9619ff-8b86-4d01-b42d-00c04fc964ff"', b'"2024-05-06T07:08:09Z"', b'"x"',
         b'{"velmor":null}', b'{"type":"user"}', b'{"provider":"velmor","model":"m"}', b'[[1]]']

NUMBERS = [b'0', b'-0', b'1', b'-1', b'00', b'01', b'-01', b'1.', b'.5', b'1.0', b'-1.0', b'1e', b'1e+', b'1e-',
           b'1E5', b'1e+5', b'1e-5', b'0e0', b'0.0e-0', b'-', b'--1', b'+1', b'1.e3', b'1.5e3.2', b'1x', b'1-',
           b'255', b'256', b'-128', b'-129', b'32767', b'32768', b'-32768', b'-32769', b'65535', b'65536',
           b'4294967295', b'4294967296', b'9223372036854775807', b'9223372036854775808', b'-9223372036854775808',
           b'-9223372036854775809', b'18446744073709551615', b'18446744073709551616', b'-18446744073709551616',
           b'1' * 40, b'-' + b'9' * 40, b'1' + b'0' * 400, b'0.' + b'0' * 400 + b'1', b'1.7976931348623157e308',
           b'1.7976931348623158e308', b'1.7976931348623159e308', b'1.8e308', b'-1.8e308', b'2e308', b'1e309',
           b'5e-324', b'2.4703282292062328e-324', b'2.4703282292062327e-324', b'1e-400', b'-1e-400',
           b'1e2147483647', b'1e2147483648', b'1e-2147483648', b'1e-2147483649', b'0e2147483648',
           b'1e99999999999999999999', b'0.001e312', b'123456789012345678901234567890', b'0.1', b'0.3',
           b'2.2250738585072011e-308', b'2.2250738585072014e-308', b'9007199254740993', b'1e21', b'1e-7',
           b'123456.789e-3', b'1e16', b'1e15', b'12345678901234567890e-5', b'-0.0', b'-0e5', b'1.5E+10']

STRINGS = [b'""', b'"a"', b'"\\u0041"', b'"\\u00e9"', b'"\\uD83D\\uDE00"', b'"\\ud800"', b'"\\udc00"',
           b'"\\ud800\\u0041"', b'"\\ud800\\ud800"', b'"\\ud800\\n"', b'"\\ud800x"', b'"\\ud800', b'"\\ud800\\',
           b'"\\ud800\\u12"', b'"\\u12"', b'"\\u12G4"', b'"\\uG"', b'"\\u"', b'"\\x"', b'"\\', b'"abc', b'"\\u00',
           b'"\xff"', b'"\xc3"', b'"a\xc3"', b'"\xc0\x80"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xe2\x82"',
           b'"\xe2\x82', b'"\xff\\q"', b'"\xff\x01"', b'"\xff', b'"\xf0\x9f\x98\x80"', b'"\x01"', b'"\x1f"',
           b'"\t"', b'"a\nb"', b'"\x7f"', b'"\\u0000"', b'"\\u001f\\u007f\\u0080\\u00ad\\u0301\\u200b\\ufeff"',
           b'"\\u0378\\uffff\\ue000\\u2028\\u3000"', b'"\xcd\x81"', b'"\\"\\\\\\/\\b\\f\\n\\r\\t"', b'"\\uDBFF\\uDFFF"',
           b'"\xf3\xa0\x80\x81\xf3\xa0\x80\xa0"', b'"\\u0301x"', b'"\\u1F3FB"']

NESTING = []
for depth in (126, 127, 128, 200):
    NESTING.append(b'[' * depth + b']' * depth)
    NESTING.append(b'{"a":' * depth + b'1' + b'}' * depth)
    NESTING.append(b'[' * depth + b'1' + b']' * (depth - 1))

# Cases picked by hand: one of each fault in each place where a different reader could place it differently.
HAND = [
    ("value", b''), ("value", b'   '), ("value", b'\n'), ("value", b'[1,'), ("value", b'['), ("value", b'[\n'),
    ("value", b'{'), ("value", b'{"a"'), ("value", b'{"a":1'), ("value", b'{"a":1\n'), ("value", b'{"a":1,'),
    ("value", b'{"a":'), ("value", b'{"a" 1}'), ("value", b'[1 2]'), ("value", b'{"a":1 "b":2}'),
    ("value", b'tru'), ("value", b'trux'), ("value", b'nul'), ("value", b'fals3'), ("value", b'x'),
    ("value", b'[,1]'), ("value", b'\xef\xbb\xbf{}'), ("value", b'{1:2}'), ("value", b'{"a":1,}'),
    ("value", b'[1,]'), ("value", b'[1,\n  ]'), ("value", b'{"a":1,2}'), ("value", b'1 2'), ("value", b'{}\n\n  x'),
    ("value", b'[\n1,\n"a\nb"]'), ("value", b'{,}'), ("value", b'{"a":1,,}'), ("value", b'[1,,2]'),
    ("value", b'{"a\xff":1}'), ("value", b'{"\\ud800":1}'), ("value", b'{"a":1}\n'), ("value", b'{"a":1}\n\n'),
    ("AgentSpec", b'{}'), ("AgentSpec", b'{"Name":"x","id":"i"}'), ("AgentSpec", b'{"id":"a","id":"b"}'),
    ("AgentSpec", b'{"id":"a" , "id" : "b"}'), ("AgentSpec", b'{"id":"a",\n"id"\n:"b"}'),
    ("AgentSpec", b'["a","n","s",["velmor","m"],1,null,[],9]'), ("AgentSpec", b'["a","n","s",["velmor","m"],1,null,[],]'),
    ("AgentSpec", b'["a","n","s",["velmor","m"],1,null,[] , 9]'), ("AgentSpec", b'["a","n","s"]'),
    ("AgentSpec", b'["a","n","s"\n]'), ("AgentSpec", b'{"model":"m"}'), ("AgentSpec", b'{"model":[]}'),
    ("AgentSpec", b'{"model":["velmor"]}'), ("AgentSpec", b'{"model":["velmor","m",null,1]}'),
    ("AgentSpec", b'{"model":{"provider":"Anthropic"}}'), ("AgentSpec", b'{"model":{"provider":{"anthropic":1}}}'),
    ("AgentSpec", b'{"id":"a","junk":"unclosed'), ("AgentSpec", b'{"junk":[1,],"id":"a"}'),
    ("AgentSpec", b'{"junk":{"a":1,},"id":"a"}'), ("AgentSpec", b'{"junk":"a\x01b"}'), ("AgentSpec", b'{"junk":"a\nb"}'),
    ("AgentSpec", b'{"junk":-}'), ("AgentSpec", b'{"junk":1.}'), ("AgentSpec", b'{"junk":1e}'),
    ("AgentSpec", b'{"junk":1e99999999999}'), ("AgentSpec", b'{"junk":-'), ("AgentSpec", b'{"junk":[1 2]}'),
    ("AgentSpec", b'{"junk":{"a" 1}}'), ("AgentSpec", b'{"junk":{1:1}}'), ("AgentSpec", b'{"junk":[,]}'),
    ("AgentSpec", b'{"junk":[}'), ("AgentSpec", b'{"junk":{]}'), ("AgentSpec", b'{"junk":"\\x"}'),
    ("AgentSpec", b'{"junk":"\\u12G4"}'), ("AgentSpec", b'{"junk":"\\u12'), ("AgentSpec", b'{"junk":' + b'[' * 300),
    ("AgentSpec", b'{"junk":' + b'[' * 300 + b']' * 300 + b'}'), ("AgentSpec", b'{"junk":[\n'),
    ("AgentSpec", b'{"model":{"provider":"velmor","model":"m"},"id":"a","name":"n","system_prompt":"s","max_turns":1e3}'),
    ("ProviderKind", b'{}'), ("ProviderKind", b'{"velmor":null,"anthropic":null}'), ("ProviderKind", b'1'),
    ("ProviderKind", b'[]'), ("ProviderKind", b'null'), ("ProviderKind", b'true'), ("ProviderKind", b'{1:null}'),
    ("ProviderKind", b'{"velmor"'), ("ProviderKind", b'{"bogus" 1}'), ("ProviderKind", b'{"velmor" 1}'),
    ("ProviderKind", b'{"velmor":null'), ("ProviderKind", b'{"velmor":null ,'), ("ProviderKind", b'{"velmor":[]}'),
    ("ProviderKind", b'{"velmor":{}}'), ("ProviderKind", b'{,"velmor":null}'), ("ProviderKind", b'"Velmor"'),
    ("ProviderKind", b'{"velmor":null}x'), ("ProviderKind", b'{ }'), ("ProviderKind", b'{"velmor":nul}'),
    ("TriggerSpec", b'{"type":"schedule","type":"schedule"}'), ("TriggerSpec", b'{"type":"schedule" , "type":1}'),
    ("TriggerSpec", b'{"type":"schedule","cron":"a","cron":"b"}'), ("TriggerSpec", b'{"type":1}'),
    ("TriggerSpec", b'{"type":null}'), ("TriggerSpec", b'"schedule"'), ("TriggerSpec", b'{"type":"schedule"}'),
    ("TriggerSpec", b'{"type":"schedule","cron":5}'), ("TriggerSpec", b'[]'), ("TriggerSpec", b'["telegram_bot"]'),
    ("TriggerSpec", b'["schedule","a","b"]'), ("TriggerSpec", b'["cloud_tasks",1]'), ("TriggerSpec", b'{"cron":"x"}'),
    ("TriggerSpec", b'{"type":"cloud_tasks","x":' + b'[' * 127 + b']' * 127 + b'}'),
    ("TriggerSpec", b'{"type":"cloud_tasks","x":' + b'[' * 126 + b']' * 126 + b'}'),
    ("TriggerSpec", b'{"type":"schedule","cron":"c","x":"\xff"}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent","run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff",'
              b'"run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","detail":null,"actor":{"type":"agent","run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff",'
              b'"run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"} }'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent","type":"agent"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent","run_id":"nope"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent","run_id":7},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":["service","6f9619ff-8b86-4d01-b42d-00c04fc964ff"],"detail":null}'),
    ("Entry", b'[1,"2024-05-06T07:08:09Z",{"type":"agent"} , null]'),
    ("Entry", b'[1,"2024-05-06T07:08:09Z",{"type":"agent"}]'),
    ("Entry", b'{"seq":1,"ts":"yesterday","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-02-30T07:08:09Z","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:60Z","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09.Z","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Zx","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09+25:00","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06 07:08:09Z","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09.123456789123Z","actor":{"type":"user"},"detail":null}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"user"},"detail":' + b'[' * 127 + b']' * 127 + b'}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"user","x":' + b'[' * 126 + b']' * 126 + b'},"detail":1}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"user","x":' + b'[' * 125 + b']' * 125 + b'},"detail":1}'),
    ("Entry", b'{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"user","x":"\xff"},"detail":1}'),
    ("Entries", b'[{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent"},"detail":1} , 2]'),
    ("Entries", b'[{"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent"},"detail":1}]'),
    ("Message", b'{"role":"user","content":[{"content":"c"}]}'), ("Message", b'{"role":"user","content":5}'),
    ("Message", b'{"role":"user","content":{}}'), ("Message", b'{"content":5 ,"role":"user"}'),
    ("Manifest", b'{"version":"1","files":{},"extra":' + b'[' * 200 + b']' * 200 + b'}'),
    ("Manifest", b'{"version":"1","files":{"b":"2","a":"1","b":"3"}}'), ("Manifest", b'{"version":"1","files":[]}'),
    ("Manifest", b'{"version":"1","files":{"a":1}}'), ("Manifest", b'{"version":"1","files":{"a":"1",}}'),
    ("InputContext", b'{"text":"a","x":1}'), ("InputContext", b'{"text":"a","x\\u00e9":1}'),
    ("Widths", b'{"u64":18446744073709551616}'), ("Widths", b'{"i64":1e3}'), ("Widths", b'{"f":"1"}'),
]
# The dates that the two readers are known to judge differently (see the driver's allowed list).
DATE_DIFFERENCES = [b'2024-05-06t07:08:09z', b'2024-05-06T07:08:09+0200', b'024-05-06T07:08:09Z',
                    b'2024-05-06T07:08:9Z']


def obj(fields):
    return b'{' + b','.join(b'"' + k.encode() + b'":' + v for k, v in fields) + b'}'


def arr(values):
    return b'[' + b','.join(values) + b']'


def entry_with(field, value):
    fields = dict(FIELDS["Entry"])
    fields[field] = value
    return obj(list(fields.items()))


def structured(out):
    # Every wrong type for every field, the array forms short and long, repeated and unknown members.
    for kind, fields in FIELDS.items():
        for i, (name, _) in enumerate(fields):
            for w in WRONG:
                out.append((kind, obj([(n, w if j == i else v) for j, (n, v) in enumerate(fields)])))
                out.append((kind, arr([w if j == i else v for j, (_, v) in enumerate(fields)])))
            out.append((kind, obj(fields[:i] + fields[i + 1:])))
            out.append((kind, obj(fields + [fields[i]])))
            out.append((kind, obj(fields[:i] + [("zz", b'[{"q":"\\u00e9"}]')] + fields[i:])))
        for n in range(len(fields) + 3):
            vals = [v for _, v in fields] + [b'1', b'2', b'3']
            out.append((kind, arr(vals[:n])))
            out.append((kind, arr(vals[:n]) [:-1] + b',]'))
    for kind, variants in VARIANTS.items():
        for tag, fields in variants.items():
            t = ("type", b'"' + tag.encode() + b'"')
            out.append((kind, obj([t] + fields)))
            out.append((kind, obj(fields + [t])))
            out.append((kind, obj([t] + fields + [t])))
            for i, (name, _) in enumerate(fields):
                for w in WRONG:
                    out.append((kind, obj([t] + [(n, w if j == i else v) for j, (n, v) in enumerate(fields)])))
                out.append((kind, obj([t] + fields + [fields[i]])))
                out.append((kind, obj([t] + fields[:i] + fields[i + 1:])))
            for n in range(len(fields) + 3):
                vals = [v for _, v in fields] + [b'1', b'2']
                out.append((kind, arr([t[1]] + vals[:n])))
        for w in WRONG:
            out.append((kind, obj([("type", w)])))
            out.append((kind, w))
    for tag, fields in ACTOR_VARIANTS.items():
        t = ("type", b'"' + tag.encode() + b'"')
        for actor in (obj([t] + fields), obj(fields + [t]), obj([t] + fields + fields), obj([t] + fields + [t]),
                      arr([t[1]] + [v for _, v in fields]), arr([t[1]] + [v for _, v in fields] + [b'1']),
                      obj([t] + fields + [("x", b'[1,{"y":"\\ud83d\\ude00"}]')])):
            out.append(("Entry", entry_with("actor", actor)))
            out.append(("Entries", arr([entry_with("actor", actor), entry_with("seq", b'2')])))
            out.append(("Entry", arr([v for _, v in FIELDS["Entry"][:2]] + [actor, b'null'])))
        for i, (name, _) in enumerate(fields):
            for w in WRONG:
                out.append(("Entry", entry_with("actor", obj([t] + [(n, w if j == i else v)
                                                                   for j, (n, v) in enumerate(fields)]))))
    for u in (b'6f9619ff8b864d01b42d00c04fc964ff', b'6F9619FF-8B86-4D01-B42D-00C04FC964FF',
              b'{6f9619ff-8b86-4d01-b42d-00c04fc964ff}', b'urn:uuid:6f9619ff-8b86-4d01-b42d-00c04fc964ff',
              b'6f9619ff-8b86-4d01-b42d-00c04fc964f', b'6f9619ff-8b86-4d01-b42d-00c04fc964ffa', b'6f9619ff-8b86-4d01-b42d',
              b'g6f9619ff-8b86-4d01-b42d-00c04fc964f', b'6f9619ff-8b86-4d01-b42d_00c04fc964ff', b'',
              b'6f9619ff8b864d01b42d00c04fc964fg', b'{6f9619ff-8b86-4d01-b42d-00c04fc964ff', b'6f9619ff-8b864-d01-b42d-00c04fc964ff',
              b'urn:uuid:6f9619ff8b864d01b42d00c04fc964ff', b'\\u0036f9619ff8b864d01b42d00c04fc964ff'):
        out.append(("Entry", entry_with("actor", obj([("type", b'"agent"'), ("run_id", b'"' + u + b'"')]))))
    for ts in (b'2024-05-06T07:08:09Z', b'2024-05-06T07:08:09.1Z', b'2024-05-06T07:08:09.12Z',
               b'2024-05-06T07:08:09.1234Z', b'2024-05-06T07:08:09.123456789Z', b'2024-05-06T07:08:09.000Z',
               b'2024-05-06T07:08:09-00:00', b'2024-05-06T23:59:59-23:59', b'2024-12-31T23:59:59+00:01',
               b'1970-01-01T00:00:00Z', b'0000-01-01T00:00:00Z', b'9999-12-31T23:59:59Z', b'2024-05-06T07:08Z',
               b'2024-05-06', b'2024-13-06T07:08:09Z', b'2024-05-32T07:08:09Z', b'2024-05-06T24:08:09Z',
               b'2024-05-06T07:60:09Z', b'2023-02-29T07:08:09Z', b'2024-02-29T07:08:09Z', b'', b'Z',
               b'2024-05-06T07:08:09+02', b'2024-05-06T07:08:09+02:0', b'2024-05-06T07:08:09.123456789+02:00'):
        out.append(("Entry", entry_with("ts", b'"' + ts + b'"')))


def scalars(out):
    for n in NUMBERS:
        out.append(("value", n))
        out.append(("value", b'[' + n + b']'))
        out.append(("value", b'{"a":' + n + b'}'))
        out.append(("value", b'[' + n + b',1]'))
        for f in ("u8", "i16", "u64", "i64", "f"):
            out.append(("Widths", b'{"' + f.encode() + b'":' + n + b'}'))
        out.append(("AgentSpec", b'{"junk":' + n + b'}'))
        out.append(("AgentSpec", b'{"junk":[' + n + b']}'))
    for s in STRINGS:
        out.append(("value", s))
        out.append(("value", b'[' + s + b']'))
        out.append(("value", b'{' + s + b':1}'))
        out.append(("AgentSpec", b'{"id":' + s + b'}'))
        out.append(("AgentSpec", b'{' + s + b':1}'))
        out.append(("AgentSpec", b'{"junk":' + s + b'}'))
        out.append(("AgentSpec", b'{"junk":[' + s + b']}'))
        out.append(("AgentSpec", b'{"model":{"provider":' + s + b'}}'))
        out.append(("ProviderKind", s))
        out.append(("ProviderKind", b'{' + s + b':null}'))
        out.append(("TriggerSpec", b'{"type":' + s + b'}'))
        out.append(("Widths", b'{"u8":' + s + b'}'))
        out.append(("Message", b'{"role":"r","content":' + s + b'}'))
        out.append(("Entry", entry_with("detail", s)))
    for n in NESTING:
        out.append(("value", n))
        out.append(("AgentSpec", b'{"junk":' + n + b'}'))
        out.append(("Manifest", b'{"version":"1","files":{},"extra":' + n + b'}'))
        out.append(("Entry", entry_with("detail", n)))
        out.append(("TriggerSpec", b'{"type":"cloud_tasks","x":' + n + b'}'))
        out.append(("Entry", entry_with("actor", b'{"type":"user","x":' + n + b'}')))


BYTES = b'{}[]",:\\ \n\t\r0123456789-+.eEtfnulrsa\x00\x01\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xf4\xff'


def mutations(out, rng, count):
    docs = [(k, d) for k, ds in SEEDS.items() for d in ds]
    for kind, doc in docs:
        # Every truncation, with and without a final line feed.
        for i in range(len(doc)):
            out.append((kind, doc[:i]))
            out.append((kind, doc[:i] + b'\n'))
    for _ in range(count):
        kind, doc = rng.choice(docs)
        b = bytearray(doc)
        for _ in range(rng.choice((1, 1, 1, 2, 3))):
            op = rng.randrange(5)
            i = rng.randrange(len(b) + 1)
            if op == 0 and b:
                del b[min(i, len(b) - 1)]
            elif op == 1:
                b.insert(i, rng.choice(BYTES))
            elif op == 2 and b:
                b[min(i, len(b) - 1)] = rng.choice(BYTES)
            elif op == 3 and b:
                j = rng.randrange(len(b))
                k = rng.randrange(len(b))
                if j > k:
                    j, k = k, j
                b[i:i] = b[j:k + 1]
            else:
                b.insert(i, rng.choice(b' \n'))
        out.append((kind, bytes(b)))


def every_code_point(out):
    # Each code point once inside a string that a message names, so that the escapes of the whole table show.
    for start in range(0x80, 0x110000, 2048):
        cps = [c for c in range(start, min(start + 2048, 0x110000)) if not 0xD800 <= c <= 0xDFFF]
        text = "".join(chr(c) for c in cps).encode("utf-8")
        out.append(("Widths", b'{"u8":"' + text + b'"}'))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--mutations", type=int, default=12000)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cases = list(HAND)
    for ts in DATE_DIFFERENCES:
        cases.append(("Entry", entry_with("ts", b'"' + ts + b'"')))
    for kind, docs in SEEDS.items():
        cases.extend((kind, d) for d in docs)
    structured(cases)
    scalars(cases)
    every_code_point(cases)
    mutations(cases, rng, args.mutations)
    w = sys.stdout.write
    for kind, data in cases:
        w(kind + "\t" + data.hex() + "\n")


main()
