#!/usr/bin/env python3
"""A name server for a loopback-only network namespace: answers every query
on 127.0.0.1:53 (UDP and TCP) with NXDOMAIN and appends the queried name to
a log, one line each, so that a check can tell whether a program looked
anything up.

  scripts/stub-resolver.py QUERY_LOG READY_FILE

READY_FILE is created once both sockets listen. Runs until killed.
"""
import select
import socket
import sys


def query_name(message):
    """The first question's name of a DNS message, or '?' when malformed."""
    labels, offset = [], 12
    try:
        while message[offset]:
            length = message[offset]
            labels.append(message[offset + 1:offset + 1 + length].decode(
                'ascii', 'replace'))
            offset += 1 + length
    except IndexError:
        return '?'
    return '.'.join(labels) or '.'


def nxdomain(message):
    """The query turned into an answer with rcode 3 and no records."""
    if len(message) < 12:
        return b''
    flags = 0x8000 | (message[2] & 0x79) << 8 | 0x80 | 3
    return (message[:2] + flags.to_bytes(2, 'big') + message[4:6] +
            b'\0\0\0\0\0\0' + message[12:])


def main():
    log_path, ready_path = sys.argv[1], sys.argv[2]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(('127.0.0.1', 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(('127.0.0.1', 53))
    tcp.listen(8)
    open(ready_path, 'w').close()
    with open(log_path, 'a', buffering=1) as log:
        while True:
            readable, _, _ = select.select([udp, tcp], [], [])
            if udp in readable:
                message, peer = udp.recvfrom(4096)
                log.write(query_name(message) + '\n')
                udp.sendto(nxdomain(message), peer)
            if tcp in readable:
                connection, _ = tcp.accept()
                connection.settimeout(2)
                try:
                    length = int.from_bytes(connection.recv(2), 'big')
                    message = b''
                    while len(message) < length:
                        chunk = connection.recv(length - len(message))
                        if not chunk:
                            break
                        message += chunk
                    log.write(query_name(message) + '\n')
                    answer = nxdomain(message)
                    connection.sendall(len(answer).to_bytes(2, 'big') + answer)
                except OSError:
                    pass
                finally:
                    connection.close()


if __name__ == '__main__':
    main()
