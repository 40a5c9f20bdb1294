'use strict';
// Checks a presigned OSS URL with the vendor client's own V1 URL-signature routine:
//   node verify-presigned.js <url> <accessKeySecret> <bucket>
// Recomputes the signature for the URL's method (GET unless METHOD is set), key, Expires and security token
// and exits 0 when it equals the URL's Signature; prints "mismatch" and exits 1 otherwise.
const signUtils = require('ali-oss/lib/common/signUtils');

const [url, secret, bucket] = process.argv.slice(2);
const parsed = new URL(url);
const key = decodeURIComponent(parsed.pathname.slice(1));
const token = parsed.searchParams.get('security-token');
const options = { method: process.env.METHOD || 'GET' };
if (token !== null) options['security-token'] = token;
const expected = signUtils._signatureForURL(secret, options, `/${bucket}/${key}`, Number(parsed.searchParams.get('Expires'))).Signature;
if (expected === parsed.searchParams.get('Signature')) process.exit(0);
process.stdout.write('mismatch\n');
process.exit(1);
