#!/usr/bin/env bash
# Validates documents against the COLLADA 1.4.1 schema with xmllint.
#   check_schema.sh WORKDIR DOCUMENT...
# The schema comes with opencollada-tools. It imports xml.xsd from the web; the check runs
# offline, so it validates against a copy of the schema whose import points at a local xml.xsd
# that defines the xml: attributes the schema uses. Exits 77 (skipped) when xmllint or the
# schema is not installed.
set -euo pipefail
work=$1
shift

if ! command -v xmllint >/dev/null 2>&1; then
  echo "xmllint is not installed: skipped"
  exit 77
fi
schema=""
if command -v dpkg >/dev/null 2>&1; then
  schema=$(dpkg -L opencollada-tools 2>/dev/null | grep -m1 '/collada_schema_1_4_1\.xsd$' || true)
fi
[ -n "$schema" ] || schema=/usr/lib/opencollada/collada_schema_1_4_1.xsd
if [ ! -f "$schema" ]; then
  echo "the COLLADA 1.4.1 schema (opencollada-tools) is not installed: skipped"
  exit 77
fi

mkdir -p "$work"
cat >"$work/xml.xsd" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
           targetNamespace="http://www.w3.org/XML/1998/namespace">
  <xs:attribute name="lang" type="xs:language"/>
  <xs:attribute name="space">
    <xs:simpleType>
      <xs:restriction base="xs:NCName">
        <xs:enumeration value="default"/>
        <xs:enumeration value="preserve"/>
      </xs:restriction>
    </xs:simpleType>
  </xs:attribute>
  <xs:attribute name="base" type="xs:anyURI"/>
  <xs:attributeGroup name="specialAttrs">
    <xs:attribute ref="xml:base"/>
    <xs:attribute ref="xml:lang"/>
    <xs:attribute ref="xml:space"/>
  </xs:attributeGroup>
</xs:schema>
EOF
sed -E 's#schemaLocation="[^"]*xml\.xsd"#schemaLocation="xml.xsd"#' "$schema" >"$work/collada_schema_1_4_1.xsd"
if ! grep -q 'schemaLocation="xml.xsd"' "$work/collada_schema_1_4_1.xsd"; then
  echo "FAIL: the schema's import of xml.xsd was not found in $schema"
  exit 1
fi

status=0
for doc in "$@"; do
  if ! xmllint --noout --nonet --schema "$work/collada_schema_1_4_1.xsd" "$doc"; then
    status=1
  fi
done
exit $status
