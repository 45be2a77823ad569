// Drives the real shellbridge binary with the MCP TypeScript SDK client: handshake,
// tool listing and one call of each of the ten tools.
//
// Usage: node sdk_client_test.mjs <shellbridge binary>
// SHELLBRIDGE_NODE_MODULES names the node_modules folder that holds @modelcontextprotocol/sdk.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const binary = process.argv[2];
const modules = process.env.SHELLBRIDGE_NODE_MODULES;
if (!binary || !modules) {
    console.error('usage: SHELLBRIDGE_NODE_MODULES=<dir> node sdk_client_test.mjs <binary>');
    process.exit(2);
}
const sdk = (file) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', file)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));
const { McpError } = await import(sdk('types.js'));

const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'shellbridge-sdk-')));
const shell = path.join(dir, 'login-shell');
fs.writeFileSync(shell, '#!/bin/sh\nprintf \'%s\\n\' "$PATH"\n', { mode: 0o755 });
fs.mkdirSync(path.join(dir, 'sub'));

const transport = new StdioClientTransport({
    command: binary,
    cwd: dir,
    env: { ...process.env, SHELL: shell, NO_COLOR: '1' },
    stderr: 'pipe',
});
let stderr = '';
transport.stderr.on('data', (chunk) => { stderr += chunk; });
const client = new Client({ name: 'shellbridge-sdk-test', version: '1.0.0' });

const text = (result) => {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    return result.content[0].text;
};
const call = async (name, args, expectError = false) => {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, expectError, `${name}: ${JSON.stringify(result)}`);
    assert.equal(result.structuredContent, undefined);
    return text(result);
};

try {
    await client.connect(transport);
    assert.equal(client.getServerVersion().name, 'shellbridge');
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.match(client.getInstructions(), /^Vantrel MCP Server - Execute terminal commands/);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [
        'change_directory', 'delete_file_content', 'execute_command', 'get_command_history',
        'get_current_directory', 'insert_file_content', 'list_directory', 'read_file',
        'update_file_content', 'write_file',
    ]);
    const schema = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));
    assert.deepEqual(schema.get_current_directory, { type: 'object', properties: {} });
    assert.deepEqual(schema.execute_command.required, ['command']);

    // Commands, the history and the working directory.
    assert.match(await call('execute_command', { command: 'echo hello' }),
        /^Command: echo hello\nStatus: Success\nReturn Code: 0\nDuration: \d+\.\d\ds\n\n--- STDOUT ---\nhello\n\n--- STDERR ---\n\(empty\)$/);
    assert.match(await call('execute_command', { command: 'exit 4' }, true), /Return Code: 4/);
    assert.equal(await call('execute_command', { command: 'sleep 5', timeout: 1 }, true),
        'Command timed out after 1 seconds');
    const history = await call('get_command_history', { count: 2 });
    assert.match(history, /^Command History:\n={60}\n1\. \[[^\]]+\] sleep 5\n   Status: Failed \| Return Code: N\/A \| Duration: \d+ms\n\n2\. \[[^\]]+\] exit 4\n/);
    assert.equal(await call('get_current_directory', {}), dir);
    assert.equal(await call('change_directory', { path: 'sub' }), `Changed directory to: ${dir}/sub`);
    assert.equal(await call('list_directory', {}), `Contents of ${dir}/sub:\n\n(empty directory)`);

    // Files.
    assert.equal(await call('write_file', { path: 'notes.txt', content: 'a\r\nb\nc\n' }),
        `Successfully wrote 6 bytes to '${dir}/sub/notes.txt'`);
    assert.equal(await call('read_file', { path: 'notes.txt', start_row: 1 }), 'b\nc');
    assert.equal(await call('insert_file_content', { path: 'notes.txt', content: 'X', row: 1 }),
        'Successfully inserted content at row(s): [1]');
    assert.equal(await call('update_file_content',
        { path: 'notes.txt', content: 'A', rows: [0], substring: 'a' }),
        'Successfully updated content at row(s): [0]');
    assert.equal(await call('delete_file_content', { path: 'notes.txt', rows: [1] }),
        'Successfully deleted content at row(s): [1]');
    assert.equal(await call('read_file', { path: 'notes.txt' }), 'A\nb\nc\n');
    assert.equal(fs.readFileSync(path.join(dir, 'sub', 'notes.txt'), 'utf8'), 'A\nb\nc\n');
    assert.equal(await call('read_file', { path: 'missing' }, true), "Error: File 'missing' not found");
    assert.equal(await call('list_directory', { path: '..' }),
        `Contents of ${dir}/sub/..:\n\nDirectories:\n  [dir] sub/\n\nFiles:\n  [file] login-shell\n`);

    // Protocol errors reach the client as errors.
    await assert.rejects(client.callTool({ name: 'EXECUTE_COMMAND', arguments: { command: 'true' } }),
        (e) => e instanceof McpError && e.code === -32602 && /tool not found/.test(e.message));
    await assert.rejects(client.callTool({ name: 'read_file', arguments: {} }),
        (e) => e instanceof McpError && e.code === -32602 && /`path`/.test(e.message));
    await client.ping();

    await client.close();
    assert.match(stderr, /shellbridge: Starting Vantrel MCP Server v0\.1\.0/);
    console.log('shellbridge SDK client test passed');
} catch (error) {
    console.error(error);
    console.error('server stderr:\n' + stderr);
    process.exitCode = 1;
    await client.close().catch(() => {});
} finally {
    fs.rmSync(dir, { recursive: true, force: true });
}
