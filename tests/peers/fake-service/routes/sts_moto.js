'use strict';
// Moto mode of the STS route: while it is on, every successful STS reply carries fresh temporary credentials
// from moto's own STS AssumeRole (access key, secret, session token), with the bucket and region given here.
//   POST /__control/sts-moto {endpoint, accessKeyId, secretAccessKey, roleArn, bucket, region,
//                              durationSeconds?: 3600, wrongSecret?: false}   turns it on (or updates it)
//   POST /__control/sts-moto {off: true}                                      back to the fixed credentials
// `wrongSecret` hands out a secret that does not match the key, so the store rejects every signature.
// AssumeRole is signed (Signature V4, service "sts") with the IAM user's long-term key given here.
const crypto = require('node:crypto');
const http = require('node:http');
const sts = require('./sts.js');

const hmac = (key, text) => crypto.createHmac('sha256', key).update(text, 'utf8').digest();
const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

function form(params) {
  const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
  return Object.entries(params).map(([k, v]) => `${enc(k)}=${enc(String(v))}`).join('&');
}

function post(url, headers, body) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request({ host: u.hostname, port: u.port, path: '/', method: 'POST', headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function assumeRole(config) {
  const body = form({
    Action: 'AssumeRole',
    RoleArn: config.roleArn,
    RoleSessionName: 'tessora-test',
    DurationSeconds: config.durationSeconds || 3600,
    Version: '2011-06-15',
  });
  const host = new URL(config.endpoint).host;
  const amzDate = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const day = amzDate.slice(0, 8);
  const region = 'us-east-1';
  const contentType = 'application/x-www-form-urlencoded; charset=utf-8';
  const payloadHash = sha256(body);
  const canonical = ['POST', '/', '', `content-type:${contentType}`, `host:${host}`, `x-amz-date:${amzDate}`, '',
    'content-type;host;x-amz-date', payloadHash].join('\n');
  const scope = `${day}/${region}/sts/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let key = hmac(`AWS4${config.secretAccessKey}`, day);
  for (const part of [region, 'sts', 'aws4_request']) key = hmac(key, part);
  const signature = crypto.createHmac('sha256', key).update(toSign, 'utf8').digest('hex');
  const reply = await post(config.endpoint, {
    host,
    'content-type': contentType,
    'x-amz-date': amzDate,
    authorization: `AWS4-HMAC-SHA256 Credential=${config.accessKeyId}/${scope}, SignedHeaders=content-type;host;x-amz-date, Signature=${signature}`,
    'content-length': Buffer.byteLength(body),
  }, body);
  const field = (name) => (new RegExp(`<${name}>([^<]*)</${name}>`).exec(reply.body) || [])[1];
  if (reply.status !== 200 || !field('SessionToken')) throw new Error(`AssumeRole failed with status ${reply.status}`);
  return {
    bucket: config.bucket,
    stsAccessSecurityToken: field('SessionToken'),
    stsEndPoint: config.endpoint,
    stsRegion: config.region,
    stsAccessKeyId: field('AccessKeyId'),
    stsAccessKeySecret: config.wrongSecret ? `${field('SecretAccessKey')}wrong` : field('SecretAccessKey'),
    key: 'unused',
  };
}

let config = null;

function handleControl(req, res, body) {
  let input;
  try {
    input = body.length ? JSON.parse(body.toString('utf8')) : {};
  } catch (e) {
    res.writeHead(400, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify({ error: e.message }));
  }
  if (input.off) {
    config = null;
    sts.setCredentialSource(null);
  } else {
    config = { ...(config || {}), ...input };
    sts.setCredentialSource(() => assumeRole(config));
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  return res.end(JSON.stringify({ ok: true }));
}

/** The store moto mode points at ({endpoint, accessKeyId, secretAccessKey, bucket, region}), or null. */
const storeConfig = () => config;

module.exports = { routes: [{ method: 'POST', path: '/__control/sts-moto', handle: handleControl }], storeConfig };
