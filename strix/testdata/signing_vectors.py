#!/usr/bin/env python3
"""Independent derivation of the signing test vectors (standard library only).

Each case writes out, by hand, the string to sign (or canonical request) the client must
produce for a request, then signs it with hmac/hashlib. The printed values are pasted into
signing_test.cc and signed_url_test.cc. Run: python3 strix/testdata/signing_vectors.py
"""
import base64
import calendar
import hashlib
import hmac
import urllib.parse

AK = "STRIXTESTAK1234567890"
SK = "strixTestSecretKey/With+Chars=0123456789"
DATE = "Tue, 05 Mar 2024 10:00:00 GMT"
EPOCH = calendar.timegm((2024, 3, 5, 10, 0, 0))


def v2(sts):
    return base64.b64encode(hmac.new(SK.encode(), sts.encode(), hashlib.sha1).digest()).decode()


def qesc(s):  # query-component escaping: space as "+", unreserved kept
    return urllib.parse.quote_plus(s, safe="-_.~")


def v4key(date, region):
    k = hmac.new(("AWS4" + SK).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


def v4(canonical_request, long_date, scope, region):
    sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (
        long_date, scope, hashlib.sha256(canonical_request.encode()).hexdigest())
    return hmac.new(v4key(long_date[:8], region), sts.encode(), hashlib.sha256).hexdigest()


def show(name, value):
    print("%-28s %s" % (name, value))


# Header signatures.
show("v2_put", v2("PUT\n\nimage/jpeg\n%s\nx-amz-meta-owner:ops\n/media/photos/a%%20b.jpg" % DATE))
show("v2_token_get", v2("GET\n\n\n%s\nx-amz-security-token:TOKEN123\n"
                        "/pkgs/dir/file%%20name%%2B1?acl&versionId=7" % DATE))
show("v2_amz_date", v2("DELETE\n\n\n\nx-amz-date:Tue, 27 Mar 2007 21:20:26 GMT\n/b/k"))
show("strix_put", v2("PUT\n1B2M2Y8AsgTpgAmY7PhCfg==\n\n%s\nx-strix-meta-tag:%%E4%%B8%%AD x\n"
                     "/b/%%E4%%B8%%AD%%E6%%96%%87.txt" % DATE))
cr = ("PUT\n/pkgs/a/b%20c.zip\npartNumber=2&uploadId=abc\n"
      "content-length:5\ncontent-type:application/zip\ndate:" + DATE + "\n"
      "host:127.0.0.1:9000\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
      "x-amz-meta-k:a\nx-amz-meta-k: b\nx-amz-security-token:TOK\n\n"
      "content-length;content-type;date;host;x-amz-content-sha256;x-amz-meta-k;"
      "x-amz-security-token\nUNSIGNED-PAYLOAD")
show("v4_put_sha256", hashlib.sha256(cr.encode()).hexdigest())
show("v4_put", v4(cr, "20240305T100000Z", "20240305/cn-north-1/s3/aws4_request", "cn-north-1"))

# Signed URLs.
exp = EPOCH + 300
show("expires_v2", exp)
show("url_v2", qesc(v2("GET\n\n\n%d\n/b/k" % exp)))
show("url_v2_acl_token", qesc(v2("GET\n\n\n%d\n/b/k?acl&x-amz-security-token=TOK" % exp)))
show("url_strix", qesc(v2("GET\n\n\n%d\n/b/k" % exp)))
q = ("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + qesc(AK + "/20240305/cn-north-1/s3/aws4_request")
     + "&X-Amz-Date=20240305T100000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host")
show("url_v4_443", v4("GET\n/a%20b.zip\n" + q + "\nhost:pkgs.obs.example.com\n\nhost\nUNSIGNED-PAYLOAD",
                      "20240305T100000Z", "20240305/cn-north-1/s3/aws4_request", "cn-north-1"))
show("url_v4_8443", v4("GET\n/pkgs/k\n" + q + "\nhost:obs.example.com:8443\n\nhost\nUNSIGNED-PAYLOAD",
                       "20240305T100000Z", "20240305/cn-north-1/s3/aws4_request", "cn-north-1"))

# POST policies.
p2 = ('{"expiration":"2024-03-05T10:05:00Z","conditions":[["starts-with", "$bucket", ""],'
      '["starts-with", "$key", ""],]}')
b2 = base64.b64encode(p2.encode()).decode()
show("policy_v2", b2)
show("policy_v2_sig", base64.b64encode(hmac.new(SK.encode(), b2.encode(), hashlib.sha1).digest()).decode())
p4 = ('{"expiration":"2024-03-05T10:05:00Z","conditions":[{"content-type":"text/Plain"},'
      '{"x-amz-algorithm":"AWS4-HMAC-SHA256"},{"x-amz-credential":"' + AK +
      '/20240305/cn-north-1/s3/aws4_request"},{"x-amz-date":"20240305T100000Z"},'
      '{"bucket":"pkgs"},{"key":"k"},]}')
b4 = base64.b64encode(p4.encode()).decode()
show("policy_v4", b4)
show("policy_v4_sig", hmac.new(v4key("20240305", "cn-north-1"), b4.encode(), hashlib.sha256).hexdigest())
