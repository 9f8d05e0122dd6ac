// Watches a folder and prints its file events, one a line: id, flags, inode
// and path. Ends once a file named "stop" is made in it.
//   node watch.js FOLDER
'use strict';
const path = require('path');
const dsevents = require(path.join(__dirname, 'dsevents.node'));

const folder = path.resolve(process.argv[2]);
const stopMarker = path.join(folder, 'stop');
const stream = dsevents.watch(folder, (events) => {
  for (const e of events) {
    console.log(`${e.id} 0x${e.flags.toString(16)} ${e.inode} ${e.path}`);
    if (e.path === stopMarker) dsevents.stop(stream);
  }
}, 0.1);
console.log(`watching ${folder}`);
