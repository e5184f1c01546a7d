// Starts s3rver on 127.0.0.1 for the object storage tests.
// Usage: node s3rver_launcher.js <port> <directory>
// Prints "READY <port>" once it listens. An uncaught exception (s3rver throws on some requests it
// does not expect) is logged and the server keeps serving.
'use strict';
const S3rver = require('s3rver');

process.on('uncaughtException', (err) => {
  console.error('s3rver uncaught exception:', err && err.stack ? err.stack : err);
});

const port = Number(process.argv[2] || 0);
const directory = process.argv[3];
if (!directory) {
  console.error('usage: s3rver_launcher.js <port> <directory>');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port,
  directory,
  silent: true,
  resetOnClose: false,
});
server.run((err, addr) => {
  if (err) {
    console.error('s3rver failed to start:', err);
    process.exit(1);
  }
  console.log(`READY ${addr.port}`);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => server.close(() => process.exit(0)));
}
