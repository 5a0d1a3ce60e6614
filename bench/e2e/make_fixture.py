#!/usr/bin/env python3
"""Writes a fixture for tools/iris_native: tables of realistic order rows.

15 columns of the kinds real tables hold (ids, codes, names, e-mails,
decimals, doubles, timestamps, accented texts, a comment that is null in
40 % of rows and otherwise carries quotes, backslashes, line breaks and
markup), drawn from a seeded generator so every run serves the same bytes.
Synthetic "row-N-col-M" values compress several times better than this and
would hide the cost of compression.

Usage: make_fixture.py ROWS TABLE[,TABLE...] > fixture.json
"""
import json
import random
import sys

FIRST = ["José", "Zoë", "François", "Øystein", "Anna", "Mohammed", "Wei", "Olga", "Lars", "Łukasz",
         "Chloé", "Björn", "María", "Jürgen", "Aiko", "Sean", "Fatima", "Ines", "Noah", "Élodie"]
LAST = ["García", "Müller", "Nguyen", "O'Brien", "Kowalski", "Smith", "Dubois", "Rossi", "Søndergaard",
        "Yılmaz", "Johansson", "Novák", "Silva", "Schmidt", "Tanaka", "Ivanova", "Brown", "Hernández"]
CITIES = ["São Paulo", "Zürich", "Kraków", "Montréal", "Reykjavík", "Málaga", "Göteborg", "Lyon",
          "Berlin", "Osaka", "Chicago", "Dublin", "Porto", "Athens", "Tromsø", "Córdoba"]
COUNTRIES = ["BR", "CH", "PL", "CA", "IS", "ES", "SE", "FR", "DE", "JP", "US", "IE", "PT", "GR", "NO", "AR"]
DOMAINS = ["example.com", "mail.example.org", "corp.example.net", "example.co.uk", "post.example.de"]
STATUS = ["open", "shipped", "delivered", "cancelled", "returned", "on hold"]
WORDS = ("the customer asked to deliver before noon please call ahead parcel damaged on arrival refund "
         "issued replacement sent invoice corrected address updated gift wrap requested leave at door "
         "signature required fragile handle with care backorder expected next week priority upgrade").split()
MARKS = ['"urgent"', "C:\\orders\\in", "line one\nline two", "tab\tseparated", "<b>VIP</b> & co",
         "naïve café", "50% off", "don't", "→ see note"]

COLUMNS = [
    ("ID", 4, 10, 0), ("CustomerID", -5, 19, 0), ("OrderCode", 12, 20, 0), ("Status", 12, 12, 0),
    ("FirstName", 12, 40, 0), ("LastName", 12, 40, 0), ("Email", 12, 80, 0), ("Country", 12, 2, 0),
    ("City", 12, 40, 0), ("Amount", 2, 12, 2), ("Quantity", 4, 10, 0), ("Discount", 8, 0, 0),
    ("CreatedAt", 93, 0, 0), ("UpdatedAt", 93, 0, 0), ("Comment", 12, 4000, 0),
]


def timestamp(rng, base):
    t = base + rng.randrange(0, 365 * 86400)
    days, secs = divmod(t, 86400)
    # 2024-01-01 plus days, kept simple: 12 months of 28 to 31 days.
    month_days = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    month = 0
    days %= 366
    while days >= month_days[month]:
        days -= month_days[month]
        month += 1
    return "2024-%02d-%02d %02d:%02d:%02d.%03d" % (month + 1, days + 1, secs // 3600, secs // 60 % 60,
                                                  secs % 60, rng.randrange(1000))


def row(rng, i):
    first, last = rng.choice(FIRST), rng.choice(LAST)
    city = rng.randrange(len(CITIES))
    comment = None
    if rng.random() >= 0.4:
        words = [rng.choice(WORDS) for _ in range(rng.randrange(4, 18))]
        words.insert(rng.randrange(len(words)), rng.choice(MARKS))
        comment = " ".join(words)
    created = timestamp(rng, 0)
    return [
        i + 1,
        rng.randrange(10**6, 10**9),
        "ORD-%d-%06d-%s" % (2020 + rng.randrange(5), rng.randrange(10**6),
                            "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ") for _ in range(2))),
        rng.choice(STATUS),
        first,
        last,
        "%s.%s%d@%s" % (first.lower(), last.lower().replace("'", ""), rng.randrange(1000), rng.choice(DOMAINS)),
        COUNTRIES[city],
        CITIES[city],
        "%d.%02d" % (rng.randrange(100000), rng.randrange(100)),
        rng.randrange(1, 500),
        rng.random() * 0.35,
        created,
        timestamp(rng, 0),
        comment,
    ]


def main():
    rows, tables = int(sys.argv[1]), sys.argv[2].split(",")
    out = sys.stdout
    out.write('{"namespaces":["USER"],"users":[{"user":"_SYSTEM","password":"SYS"}],"tables":[')
    for t, name in enumerate(tables):
        rng = random.Random(1000 + t)
        cols = [{"name": n, "type": ty, "precision": p, "scale": s, "nullable": 1} for n, ty, p, s in COLUMNS]
        out.write("," if t else "")
        out.write('{"name":%s,"columns":%s,"rows":[' % (json.dumps(name), json.dumps(cols)))
        for i in range(rows):
            out.write(("," if i else "") + json.dumps(row(rng, i), ensure_ascii=False))
        out.write("]}")
    out.write("]}\n")


if __name__ == "__main__":
    main()
